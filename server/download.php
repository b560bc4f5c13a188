<?php
// download.php: the batch endpoint of an update repository, for ordinary PHP hosting.
//
// A launcher posts an urlencoded form whose field "files" holds the bzip2 of the wanted
// copies' names joined by "*" ("a.txt.bz2*dir\b.txt.bz2", "\" or "/" between folders). The
// answer is those .bz2 files back to back in the requested order, streamed from disk. At the
// first name that cannot be served the answer ends with "Missing", a space and the name as it
// was requested.
//
// A chunk batch has no field "files" but a field "chunks": the SHA-256 digests of chunks of
// the repository's chunk store (64 lower-case hexadecimal digits each) joined by "*", not
// compressed. The answer is those chunks (chunks/ab/<digest>.zst) back to back in the requested
// order, ending the same way at the first one that cannot be served.
//
// It answers every request exactly as patchserver does: the first field named "files" counts
// ("files[]" is another field); a body that is not an urlencoded form gets 415; the packed list
// must be one or more complete bzip2 streams back to back (400 otherwise); bodies and lists
// over 16 MiB and lists of more than 2 Mi names get 413.
//
// Only names ending in ".bz2" below the repository root are served: absolute names, "." and
// ".." components, control characters, mkpatch's own files and links that lead out of the
// root count as missing. The root is the folder of this script, or the server variable
// PATCH_REPO_ROOT when the web server sets it (nginx: fastcgi_param PATCH_REPO_ROOT /srv/repo;).
// It opens no file outside the root by name, so it works under open_basedir.
//
// Needs PHP 8 with the bz2 extension (Debian: php8.2-bz2) and a memory_limit of 128M (the
// default): unpacking one bzip2 block may hold up to about 60 MB for a moment.

declare(strict_types=1);

const MAX_BODY_BYTES = 16 * 1024 * 1024;  // the posted form
const MAX_LIST_BYTES = 16 * 1024 * 1024;  // the unpacked list of names
const MAX_LIST_NAMES = 2 * 1024 * 1024;   // names in one list
const MAX_NAME_BYTES = 4096;
const SEND_CHUNK_BYTES = 256 * 1024;
// How often (in bytes of packed list) the unpacked size is compared with MAX_LIST_BYTES: so few
// bytes complete at most two bzip2 blocks.
const UNPACK_CHECK_BYTES = 64;
const OWN_NAMES = ['.mkpatch-staging', '.mkpatch-state', '.mkpatch-lock'];

function refuse(int $status, string $message): never
{
    http_response_code($status);
    header('Content-Type: text/plain');
    echo $message, "\n";
    exit;
}

// The decoded value of the first field named exactly $field in an urlencoded body, or null.
function form_field(string $body, string $field): ?string
{
    $length = strlen($body);
    for ($start = 0; $start <= $length; $start = $end + 1) {
        $end = strpos($body, '&', $start);
        if ($end === false) {
            $end = $length;
        }
        $pair = substr($body, $start, $end - $start);
        $eq = strpos($pair, '=');
        if (urldecode($eq === false ? $pair : substr($pair, 0, $eq)) === $field) {
            return $eq === false ? '' : urldecode(substr($pair, $eq + 1));
        }
    }
    return null;
}

// True when $packed ends with a bzip2 stream's end marker, its CRC and up to seven zero bits.
// The stream filter takes a cut stream for a finished one; this tells them apart.
function ends_with_stream_end(string $packed): bool
{
    $bits = '';
    foreach (str_split(substr($packed, -11)) as $byte) {
        $bits .= sprintf('%08b', ord($byte));
    }
    $marker = sprintf('%048b', 0x177245385090);
    for ($pad = 0; $pad < 8 && strlen($bits) >= 80 + $pad; $pad++) {
        $at = strlen($bits) - $pad - 80;
        if (substr($bits, $at, 48) === $marker && substr($bits, $at + 80) === str_repeat('0', $pad)) {
            return true;
        }
    }
    return false;
}

// The list of names, unpacked through a stream filter into a temporary stream (memory, then a
// temporary file) so that a highly compressed list cannot unpack into more than about
// MAX_LIST_BYTES plus two bzip2 blocks.
//
// The filter gets the packed list one byte at a time. Each write then completes at most one
// bzip2 block, so the output the filter holds in memory at once is at most one block's (about
// 46 MB). And a stream always ends at the end of a write: the filter drops whatever follows
// the end of a stream within the same write, instead of reading it as the next stream.
function unpack_list(string $packed): string
{
    $out = fopen('php://temp', 'w+b');
    $filter = $out === false ? false
        : stream_filter_append($out, 'bzip2.decompress', STREAM_FILTER_WRITE, ['concatenated' => true]);
    if ($filter === false) {
        refuse(500, 'cannot set up decompression');
    }
    $tooLarge = 'bad file list: the file list unpacks to more than ' . MAX_LIST_BYTES . ' bytes';
    $length = strlen($packed);
    for ($at = 0; $at < $length; $at++) {
        if (@fwrite($out, $packed[$at]) === false) {
            refuse(400, 'bad file list: the file list is not bzip2 data');
        }
        if ($at % UNPACK_CHECK_BYTES === 0 && fstat($out)['size'] > MAX_LIST_BYTES) {
            refuse(413, $tooLarge);
        }
    }
    if (!@stream_filter_remove($filter)) {
        refuse(400, 'bad file list: the file list is not bzip2 data');
    }
    if (fstat($out)['size'] > MAX_LIST_BYTES) {
        refuse(413, $tooLarge);
    }
    if (!ends_with_stream_end($packed)) {
        refuse(400, 'bad file list: the file list ends inside its bzip2 stream');
    }
    rewind($out);
    $list = stream_get_contents($out);
    fclose($out);
    return $list === false ? '' : $list;
}

// True when $name may name a compressed copy below the root.
function acceptable_name(string $name): bool
{
    if ($name === '' || strlen($name) > MAX_NAME_BYTES || !str_ends_with($name, '.bz2')) {
        return false;
    }
    if (preg_match('/[\x00-\x1f\x7f]/', $name) || $name[0] === '/' || $name[0] === '\\') {
        return false;
    }
    foreach (preg_split('#[/\\\\]#', $name) as $part) {
        if ($part === '' || $part === '.' || $part === '..' || in_array($part, OWN_NAMES, true)) {
            return false;
        }
    }
    return true;
}

// The chunk store's file for a chunk batch's name, or null when the name is no digest.
function chunk_path(string $name): ?string
{
    if (!preg_match('/^[0-9a-f]{64}$/D', $name)) {
        return null;
    }
    return 'chunks/' . substr($name, 0, 2) . '/' . $name . '.zst';
}

// An open handle on the file that $name names (a copy, or with $chunks a chunk), or null when
// it cannot be served.
function open_copy(string $root, string $name, bool $chunks)
{
    if ($chunks) {
        $name = chunk_path($name);
        if ($name === null) {
            return null;
        }
    } elseif (!acceptable_name($name)) {
        return null;
    }
    $real = realpath($root . '/' . str_replace('\\', '/', $name));
    if ($real === false || !str_starts_with($real, $root . '/') || !is_file($real)) {
        return null;
    }
    $handle = @fopen($real, 'rb');
    return $handle === false ? null : $handle;
}

if (($_SERVER['REQUEST_METHOD'] ?? '') !== 'POST') {
    header('Allow: POST');
    refuse(405, 'download.php answers POST requests');
}
if ((int)($_SERVER['CONTENT_LENGTH'] ?? 0) > MAX_BODY_BYTES) {
    refuse(413, 'request body larger than ' . MAX_BODY_BYTES . ' bytes');
}
$type = strtolower(trim(explode(';', (string)($_SERVER['CONTENT_TYPE'] ?? ''), 2)[0], " \t"));
if ($type !== 'application/x-www-form-urlencoded') {
    refuse(415, 'the request is not a form (application/x-www-form-urlencoded)');
}
// The body is read as it came: PHP's own $_POST lets the last of two fields win and turns
// "files[]" into an array. Its copy is dropped to keep memory for the unpacking.
$_POST = [];
$body = (string)file_get_contents('php://input');
$packed = form_field($body, 'files');
$chunkList = $packed === null ? form_field($body, 'chunks') : null;
unset($body);
$chunks = $chunkList !== null && $chunkList !== '';
if (!$chunks && ($packed === null || $packed === '')) {
    refuse(400, 'bad file list: the request has no field "files"');
}
$root = realpath((string)($_SERVER['PATCH_REPO_ROOT'] ?? __DIR__));
if ($root === false || !is_dir($root)) {
    refuse(500, 'the repository folder is missing');
}
$root = rtrim($root, '/');
if ($chunks) {
    if (strlen($chunkList) > MAX_LIST_BYTES) {
        refuse(413, 'bad file list: the chunk list is longer than ' . MAX_LIST_BYTES . ' bytes');
    }
    $list = $chunkList;
} else {
    $list = unpack_list($packed);
}
unset($packed, $chunkList);
if (substr_count($list, '*') >= MAX_LIST_NAMES) {
    refuse(413, 'bad file list: the file list names more than ' . MAX_LIST_NAMES . ' files');
}

set_time_limit(0);
while (ob_get_level() > 0) {
    ob_end_flush();
}
header('Content-Type: application/octet-stream');
// The names are taken one at a time: the answer ends at the first missing one anyway.
for ($start = 0; ; $start = $end + 1) {
    $end = strpos($list, '*', $start);
    $name = $end === false ? substr($list, $start) : substr($list, $start, $end - $start);
    $copy = open_copy($root, $name, $chunks);
    if ($copy === null) {
        echo 'Missing ', $name;
        exit;
    }
    while (!feof($copy)) {
        $chunk = fread($copy, SEND_CHUNK_BYTES);
        if ($chunk === false) {
            exit;  // a read error: the cut answer fails the client's check
        }
        echo $chunk;
    }
    fclose($copy);
    if ($end === false) {
        break;
    }
}
