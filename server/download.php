<?php
// download.php: the batch endpoint of an update repository, for ordinary PHP hosting.
//
// A launcher posts the form field "files": the bzip2 of the wanted copies' names joined by
// "*" ("a.txt.bz2*dir\b.txt.bz2", "\" or "/" between folders). The answer is those .bz2 files
// back to back in the requested order, streamed from disk. At the first name that cannot be
// served the answer ends with "Missing", a space and the name as it was requested.
//
// Only names ending in ".bz2" below the repository root are served: absolute names, "." and
// ".." components, control characters and links that lead out of the root count as missing.
// The root is the folder of this script, or the server variable PATCH_REPO_ROOT when the web
// server sets it (nginx: fastcgi_param PATCH_REPO_ROOT /srv/repo;).
//
// Needs PHP 8 with the bz2 extension (Debian: php8.2-bz2).

declare(strict_types=1);

const MAX_BODY_BYTES = 16 * 1024 * 1024;  // the posted form
const MAX_LIST_BYTES = 16 * 1024 * 1024;  // the unpacked list of names
const MAX_NAME_BYTES = 4096;
const SEND_CHUNK_BYTES = 256 * 1024;

function refuse(int $status, string $message): never
{
    http_response_code($status);
    header('Content-Type: text/plain');
    echo $message, "\n";
    exit;
}

// The list of names, unpacked from a temporary file so that a highly compressed body cannot
// unpack into more memory than MAX_LIST_BYTES.
function unpack_list(string $packed): string
{
    $temp = tmpfile();
    if ($temp === false || fwrite($temp, $packed) !== strlen($packed) || !fflush($temp)) {
        refuse(500, 'cannot store the request');
    }
    $bz = @bzopen(stream_get_meta_data($temp)['uri'], 'r');
    if ($bz === false) {
        refuse(500, 'cannot open the request');
    }
    $list = '';
    while (!feof($bz)) {
        $chunk = @bzread($bz, 65536);
        if ($chunk === false || bzerrno($bz) !== 0) {
            refuse(400, 'bad file list: the file list is not bzip2 data');
        }
        $list .= $chunk;
        if (strlen($list) > MAX_LIST_BYTES) {
            refuse(413, 'bad file list: the file list unpacks to more than ' . MAX_LIST_BYTES . ' bytes');
        }
    }
    bzclose($bz);
    fclose($temp);
    return $list;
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
        if ($part === '' || $part === '.' || $part === '..') {
            return false;
        }
    }
    return true;
}

// An open handle on the copy $name names, or null when it cannot be served.
function open_copy(string $root, string $name)
{
    if (!acceptable_name($name)) {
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
$packed = $_POST['files'] ?? null;
if (!is_string($packed) || $packed === '') {
    refuse(400, 'bad file list: the request has no field "files"');
}
$root = realpath((string)($_SERVER['PATCH_REPO_ROOT'] ?? __DIR__));
if ($root === false || !is_dir($root)) {
    refuse(500, 'the repository folder is missing');
}
$root = rtrim($root, '/');
$names = explode('*', unpack_list($packed));

set_time_limit(0);
while (ob_get_level() > 0) {
    ob_end_flush();
}
header('Content-Type: application/octet-stream');
foreach ($names as $name) {
    $copy = open_copy($root, $name);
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
}
