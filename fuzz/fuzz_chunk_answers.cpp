// A pass's chunk stage (RunChunkStage) against a server whose answers to chunk batches the
// input shapes, over a scratch game folder in a state the input chooses. The server is a small
// HTTP server on loopback in this process: it serves a fixed chunk index, and answers each
// chunk batch by going through the digests asked for and doing, for each, what the next op of
// the input says (an input that has run out reads as zeros: every chunk as it is stored).
//
// Input:
//   byte 0     the local state of the four files, two bits each: 0 absent; 1 an older
//              version under its name (for d.bin: its old copy under another, unlisted name);
//              2 a resumable file holding its first chunks; 3 the same with bytes after them
//              that belong to no chunk (a write cut short)
//   byte 1     bit 0: answers end by closing the connection (no Content-Length); bits 1-2:
//              how many leading chunks a resumable file holds (1 + value); bit 3: a signed
//              list (every entry carries its SHA-256); bit 4: with bit 3, the SHA-256s of
//              a.pak (many chunks) and c.txt (one chunk) are wrong in the list
//   then, per chunk batch: a status byte (& 3: 0 and 1 give 200, 2 gives 404, 3 gives 500),
//   and per digest asked for an op byte with its arguments:
//     & 7 = 0  the stored chunk             4  another chunk's stored bytes (u8: which)
//           1  the chunk with a byte changed  5  raw bytes (u8 length, then the bytes)
//              (u8: where)                  6  the answer ends here
//           2  the chunk cut short (u8:     7  the chunk, then that many stray bytes (u8)
//              length), the answer ends
//           3  the server's text for a chunk it lacks, the answer ends
//
// Checks, whatever the answers: a file the stage reports as put together holds exactly its
// wanted content, and is none whose SHA-256 in a signed list is not its content's; every other
// target, and every file the manifest does not list, is as it was; a resumable file left behind is
// either as it was or a prefix of its file's wanted content (it only ever receives checked chunks);
// no other temporary file is left.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <zstd.h>

#include "FuzzSupport.h"
#include "platform/FileIo.h"
#include "platform/Text.h"
#include "update/ChunkIndex.h"
#include "update/ChunkStage.h"
#include "update/DownloadStage.h"
#include "update/DownloaderThread.h"
#include "update/StreamWriter.h"
#include "update/Transfer.h"

namespace {

constexpr ChunkParams kParams{256, 1024, 4096};

std::string PseudoRandom(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

Md5Digest Md5Of(std::string_view bytes) {
    Md5 md5;
    md5.Init();
    md5.Update(bytes.data(), bytes.size());
    return md5.Final();
}

struct Wanted {
    const char* path;     // in the manifest
    const char* osPath;   // below the game folder
    std::string content;  // the new version
    std::string older;    // an older version, sharing some chunks
    const char* oldPath;  // where the older version lies when it is not under the file's name
    std::vector<uint32_t> chunks;  // the new version's chunk lengths
};

// The repository: four files to fetch and one intact file, a chunk index over them, every
// chunk's stored form.
struct Repository {
    Repository() {
        const std::string block = PseudoRandom(3000, 7);
        const std::string shared = PseudoRandom(6000, 9);
        files = {
            {"a.pak", "a.pak", PseudoRandom(12000, 1), {}, nullptr, {}},
            // Repeats a block, so that a chunk comes twice in one file.
            {"Data\\b.bin",
             "Data/b.bin",
             block + block + PseudoRandom(500, 3),
             "b, garbage",
             nullptr,
             {}},
            {"data\\c.txt",
             "Data/c.txt",
             "a small text file\n",
             "an older small text\n",
             nullptr,
             {}},
            // Moved: its old copy lies under another name that the manifest does not list.
            // Its first chunks are a.pak's, which a fresh install fetches once, for a.pak.
            {"moved\\d.bin",
             "moved/d.bin",
             PseudoRandom(12000, 1).substr(0, 4000) + PseudoRandom(3000, 4),
             {},
             "old/d.bin",
             {}},
        };
        // a.pak's older version: the same with a changed middle.
        files[0].older = files[0].content;
        std::fill(files[0].older.begin() + 5000, files[0].older.begin() + 5400, 'x');
        files[3].older = files[3].content;
        // An intact file the check stage keeps, holding a.pak's tail.
        intact = shared + files[0].content.substr(8000);

        std::vector<ChunkedContent> contents;
        auto add = [&](const std::string& content) {
            ChunkedContent entry;
            entry.md5 = Md5Of(content);
            entry.size = content.size();
            size_t at = 0;
            for (uint32_t length : CutLengths(content, kParams)) {
                const std::string_view raw(content.data() + at, length);
                at += length;
                std::string packed(ZSTD_compressBound(length), '\0');
                packed.resize(ZSTD_compress(packed.data(), packed.size(), raw.data(), length, 3));
                ChunkEntry chunk;
                chunk.digest = Sha256Of(raw);
                chunk.rawBytes = length;
                chunk.storedBytes = static_cast<uint32_t>(packed.size());
                entry.chunks.push_back(chunk);
                if (stored.emplace(Sha256Hex(chunk.digest), packed).second) {
                    order.push_back(packed);
                }
            }
            contents.push_back(std::move(entry));
        };
        for (Wanted& file : files) {
            file.chunks = CutLengths(file.content, kParams);
            add(file.content);
        }
        add(intact);
        index = FormatChunkIndex(kParams, std::move(contents));
        indexName = Sha256Hex(Sha256Of(index));
    }

    std::vector<Wanted> files;
    std::string intact;
    std::string index;
    std::string indexName;
    std::map<std::string, std::string> stored;  // hex digest -> stored chunk
    std::vector<std::string> order;             // the stored chunks, in a fixed order
};

const Repository& Repo() {
    static const Repository repository;
    return repository;
}

// What the server's next chunk batch answers are made of: the input's bytes after the
// folder's state. Shared with the server thread, which runs while the pass waits on it.
struct Script {
    std::mutex mutex;
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t at = 0;
    bool closeDelimited = false;

    uint8_t Next() { return at < size ? data[at++] : 0; }
};
Script script;

std::string Answer(std::string_view body, long& status) {
    std::lock_guard<std::mutex> lock(script.mutex);
    const uint8_t statusByte = script.Next() & 3;
    status = statusByte == 2 ? 404 : statusByte == 3 ? 500 : 200;
    if (status != 200) {
        return "<html>no</html>";
    }
    const Repository& repo = Repo();
    std::string answer;
    if (body.substr(0, 7) != "chunks=") {
        return answer;
    }
    body.remove_prefix(7);
    while (!body.empty()) {
        const size_t star = body.find('*');
        const std::string hex(body.substr(0, star));
        body.remove_prefix(star == std::string_view::npos ? body.size() : star + 1);
        const auto found = repo.stored.find(hex);
        const std::string chunk = found == repo.stored.end() ? std::string() : found->second;
        const uint8_t op = script.Next();
        switch (op & 7) {
            case 0:
                answer += chunk;
                break;
            case 1: {
                std::string changed = chunk;
                if (!changed.empty()) {
                    changed[script.Next() % changed.size()] ^= 0x20;
                }
                answer += changed;
                break;
            }
            case 2:
                answer += chunk.substr(0, script.Next());
                return answer;
            case 3:
                answer += "Missing " + hex + "\n";
                return answer;
            case 4:
                answer += repo.order[script.Next() % repo.order.size()];
                break;
            case 5: {
                const size_t length = script.Next();
                for (size_t i = 0; i < length; ++i) {
                    answer += static_cast<char>(script.Next());
                }
                break;
            }
            case 6:
                return answer;
            case 7:
                answer += chunk;
                answer += std::string(script.Next(), '\x28');
                break;
        }
    }
    return answer;
}

// Reads one request from `fd` and answers it; the connection is closed after every answer.
void Serve(int fd) {
    std::string request;
    char buffer[8192];
    size_t headerEnd = std::string::npos;
    while ((headerEnd = request.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0 || request.size() > (1u << 20)) {
            return;
        }
        request.append(buffer, static_cast<size_t>(got));
    }
    const std::string head = request.substr(0, headerEnd);
    std::string lowered = head;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    size_t length = 0;
    if (const size_t at = lowered.find("content-length:"); at != std::string::npos) {
        length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
    }
    if (lowered.find("expect: 100-continue") != std::string::npos) {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        (void)::send(fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL);
    }
    std::string body = request.substr(headerEnd + 4);
    while (body.size() < length) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return;
        }
        body.append(buffer, static_cast<size_t>(got));
    }
    long status = 404;
    std::string answer;
    const Repository& repo = Repo();
    if (head.rfind("GET /chunks/" + repo.indexName + ".idx ", 0) == 0) {
        status = 200;
        answer = repo.index;
    } else if (head.rfind("POST /download.php ", 0) == 0) {
        answer = Answer(body, status);
    }
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
    if (!script.closeDelimited || status != 200) {
        reply += "Content-Length: " + std::to_string(answer.size()) + "\r\n";
    }
    reply += "\r\n" + answer;
    for (size_t at = 0; at < reply.size();) {
        const ssize_t sent = ::send(fd, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
        if (sent <= 0) {
            return;
        }
        at += static_cast<size_t>(sent);
    }
}

// The server's port; the thread runs for the process's life.
int StartServer() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    FuzzCheck(listener >= 0 &&
                  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::listen(listener, 16) == 0 &&
                  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0,
              "cannot start the server");
    std::thread([listener] {
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            Serve(fd);
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
    }).detach();
    return ntohs(address.sin_port);
}

std::optional<std::string> ReadIfThere(const std::string& path) {
    std::string content;
    if (!ReadWholeFile(path, content).ok()) {
        return std::nullopt;
    }
    return content;
}

// Every file below `folder`, relative path -> content.
void Snapshot(const std::string& folder, const std::string& prefix,
              std::map<std::string, std::string>& files) {
    DIR* dir = ::opendir((folder + prefix).c_str());
    if (!dir) {
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        if (entry->d_type == DT_DIR) {
            Snapshot(folder, prefix + name + "/", files);
        } else {
            files[prefix + name] = ReadIfThere(folder + prefix + name).value_or("<unreadable>");
        }
    }
    ::closedir(dir);
}

struct Fixture {
    Fixture() : folder(ScratchFolder() + "game/") {
        SilenceMessageBoxes();
        curl_global_init(CURL_GLOBAL_DEFAULT);
        WriteScratchFile(folder + "keep", "");
        settings = controls.Settings(folder);
        settings.baseAddress = "http://127.0.0.1:" + std::to_string(StartServer()) + "/";
        settings.stallSeconds = 5;
        handle = curl_easy_init();
        FuzzCheck(handle != nullptr, "no curl handle");
    }
    std::string folder;
    NullControls controls;
    DownloadSettings settings;
    CURL* handle = nullptr;
    double lastTimestamp = 0.0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    const Repository& repo = Repo();
    InputReader input(data, size);
    const uint8_t states = input.U8();
    const uint8_t flags = input.U8();
    const uint32_t resumedChunks = 1 + ((flags >> 1) & 3);
    const bool signedList = (flags & 8) != 0;
    const bool wrongSha256 = signedList && (flags & 16) != 0;

    ClearFolder(fixture.folder);
    std::vector<File> list;
    for (size_t i = 0; i < repo.files.size(); ++i) {
        const Wanted& file = repo.files[i];
        const std::string target = fixture.folder + file.osPath;
        switch ((states >> (2 * i)) & 3) {
            case 0:
                break;
            case 1:
                WriteScratchFile(file.oldPath ? fixture.folder + file.oldPath : target, file.older);
                break;
            default: {
                uint32_t bytes = 0;
                for (uint32_t c = 0; c < std::min<size_t>(resumedChunks, file.chunks.size()); ++c) {
                    bytes += file.chunks[c];
                }
                std::string held = file.content.substr(0, bytes);
                if (((states >> (2 * i)) & 3) == 3) {
                    held += "torn";
                }
                WriteScratchFile(JoinPath(FolderOf(target), ResumableName(Md5Of(file.content))),
                                 held);
                break;
            }
        }
        File entry;
        entry.path = Utf8ToUtf16(file.path);
        entry.hash = Md5Of(file.content);
        if (signedList) {
            entry.hasSha256 = true;
            entry.sha256 = Sha256Of(file.content);
            if ((i == 0 || i == 2) && (flags & 16) != 0) {
                entry.sha256[0] ^= 1;
            }
        }
        entry.size = static_cast<int64_t>(file.content.size() / 2 + 1);  // its copy's size
        entry.timestamp = 1.0;
        list.push_back(entry);
    }
    list.push_back(File());
    WriteScratchFile(fixture.folder + "intact.bin", repo.intact);
    std::map<std::string, std::string> before;
    Snapshot(fixture.folder, "", before);

    TDownloaderThread pass(true, fixture.settings, &fixture.controls.taskbar,
                           &fixture.lastTimestamp);
    PassTransfer& t = pass.transfer();
    t.handle = fixture.handle;
    pass.chunkIndexName = repo.indexName;
    File intact;
    intact.path = u"intact.bin";
    intact.hash = Md5Of(repo.intact);
    intact.size = 1;
    pass.intactFiles.push_back(intact);
    for (const File& entry : list) {
        t.total += static_cast<uint64_t>(entry.size);
    }
    FuzzCheck(CreateFileDirectories(pass, list), "cannot make the entries' folders");
    {
        std::lock_guard<std::mutex> lock(script.mutex);
        script.closeDelimited = (flags & 1) != 0;
        const std::string_view rest = input.Rest();
        script.data = reinterpret_cast<const uint8_t*>(rest.data());
        script.size = rest.size();
        script.at = 0;
    }
    RunChunkStage(pass, list);
    t.handle = nullptr;  // the fixture's, for the next input
    {
        std::lock_guard<std::mutex> lock(script.mutex);
        script.data = nullptr;
        script.size = 0;
    }

    std::set<std::string> left;
    for (const File& entry : list) {
        left.insert(Utf16ToUtf8(entry.path));
    }
    std::map<std::string, std::string> after;
    Snapshot(fixture.folder, "", after);
    for (const Wanted& file : repo.files) {
        const auto now = after.find(file.osPath);
        const auto was = before.find(file.osPath);
        if (left.count(file.path) == 0) {
            FuzzCheck(now != after.end() && now->second == file.content,
                      "a file put together does not hold its content");
            FuzzCheck(
                !wrongSha256 || (&file != &repo.files[0] && &file != &repo.files[2]),
                "a file whose SHA-256 in a signed list is not its content's was put together");
        } else {
            FuzzCheck((now == after.end()) == (was == before.end()) &&
                          (now == after.end() || now->second == was->second),
                      "a file left to the .bz2 copies was changed");
        }
        after.erase(file.osPath);
        before.erase(file.osPath);
    }
    for (const auto& [path, content] : after) {
        const std::string name = path.substr(path.rfind('/') + 1);
        const auto was = before.find(path);
        if (IsResumableName(name)) {
            const bool unchanged = was != before.end() && was->second == content;
            bool prefix = false;
            for (const Wanted& file : repo.files) {
                prefix = prefix || (name == ResumableName(Md5Of(file.content)) &&
                                    file.content.compare(0, content.size(), content) == 0);
            }
            FuzzCheck(unchanged || prefix, "a resumable file holds bytes of no checked chunk");
        } else {
            FuzzCheck(was != before.end() && was->second == content,
                      "a file the manifest does not list was made or changed");
        }
    }
    for (const auto& [path, content] : before) {
        FuzzCheck(IsResumableName(path.substr(path.rfind('/') + 1)) || after.count(path) != 0,
                  "a file the manifest does not list was removed");
    }
    return 0;
}
