// Deterministic corpora for bench/run.
//
//   corpusgen text   SIZE FILE        text-like content that bzip2 packs about 3:1
//   corpusgen sparse SIZE FILE        pages of zeros with some noise: packs fast, unpacks to SIZE
//   corpusgen tree   DIR COUNT SIZE   COUNT text files of SIZE bytes in 100 folders
//   corpusgen mixed  DIR TOTAL        game-like sizes (a few large archives, many small files)
//   corpusgen real   DIR COUNT        shaped like an installed tree: COUNT files from 200 bytes
//                                     to 4 MiB (median near 4 KiB) in about 300 nested folders
//   corpusgen edit   PERCENT PLACES OLD NEW
//                                     NEW is OLD with PERCENT% of its bytes changed in PLACES
//                                     spread places, equal runs of new text; the middle place is
//                                     an insertion, which shifts every byte after it
//
// SIZE and TOTAL take the suffixes K, M and G (binary).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// xorshift64*: fast, and the same on every machine.
struct Random {
    uint64_t state;
    uint64_t Next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 2685821657736338717ull;
    }
};

const char* kWords[] = {"the",    "river",  "stone",  "ember",   "vale",    "guard", "sword",
                        "shadow", "north",  "gate",   "tower",   "winter",  "quest", "map",
                        "silver", "dragon", "market", "harbour", "lantern", "rune",  "forge",
                        "arrow",  "castle", "mist",   "valley",  "spell",   "ruin",  "crown",
                        "path",   "shield", "king",   "frost",   "0",       "1",     "42",
                        "1024",   "x",      "y",      "z",       "=",       "{",     "}"};

uint64_t ParseSize(const char* text) {
    char* end = nullptr;
    uint64_t value = std::strtoull(text, &end, 10);
    switch (*end) {
        case 'K':
            return value << 10;
        case 'M':
            return value << 20;
        case 'G':
            return value << 30;
        default:
            return value;
    }
}

void WriteText(const std::string& path, uint64_t size, Random& random) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::string buffer;
    uint64_t written = 0;
    while (written < size) {
        buffer.clear();
        while (buffer.size() < 65536) {
            uint64_t r = random.Next();
            buffer += kWords[r % (sizeof(kWords) / sizeof(*kWords))];
            // Now and then a number that does not repeat, as in real data files.
            if ((r >> 20) % 7 == 0) {
                buffer += std::to_string((r >> 32) % 100000);
            }
            buffer += (r >> 40) % 11 == 0 ? '\n' : ' ';
        }
        size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - written));
        std::fwrite(buffer.data(), 1, n, out);
        written += n;
    }
    std::fclose(out);
}

// `size` bytes of text like WriteText's, from `random`.
std::string TextBytes(size_t size, Random& random) {
    std::string text;
    while (text.size() < size) {
        uint64_t r = random.Next();
        text += kWords[r % (sizeof(kWords) / sizeof(*kWords))];
        text += (r >> 40) % 11 == 0 ? '\n' : ' ';
    }
    text.resize(size);
    return text;
}

// A new version of a file as a patch makes one: runs of new text replace old bytes in `places`
// places spread over the file (with some jitter, the same on every run), and the middle one is
// inserted instead, so that everything after it moves.
void WriteEdited(const std::string& from, const std::string& to, double percent, int places,
                 Random& random) {
    std::FILE* in = std::fopen(from.c_str(), "rb");
    if (!in) {
        std::perror(from.c_str());
        std::exit(1);
    }
    std::string old;
    char buffer[1 << 16];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) {
        old.append(buffer, n);
    }
    std::fclose(in);
    const size_t run = static_cast<size_t>(static_cast<double>(old.size()) * percent / 100.0 /
                                           std::max(places, 1));
    const size_t stride = old.size() / static_cast<size_t>(std::max(places, 1));
    if (places < 1 || run == 0 || run * 2 > stride) {
        std::fprintf(stderr, "corpusgen: %s is too small for %g%% in %d places\n", from.c_str(),
                     percent, places);
        std::exit(2);
    }
    std::string edited;
    edited.reserve(old.size() + run);
    size_t copied = 0;
    for (int k = 0; k < places; ++k) {
        const size_t at = static_cast<size_t>(k) * stride + random.Next() % (stride - run);
        edited.append(old, copied, at - copied);
        edited += TextBytes(run, random);
        copied = k == places / 2 ? at : at + run;
    }
    edited.append(old, copied, std::string::npos);
    std::FILE* out = std::fopen(to.c_str(), "wb");
    if (!out || std::fwrite(edited.data(), 1, edited.size(), out) != edited.size() ||
        std::fclose(out) != 0) {
        std::perror(to.c_str());
        std::exit(1);
    }
}

void WriteSparse(const std::string& path, uint64_t size, Random& random) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    std::vector<unsigned char> page(4096);
    for (uint64_t written = 0; written < size; written += page.size()) {
        std::fill(page.begin(), page.end(), 0);
        for (size_t i = 0; i < 96; i += 8) {
            uint64_t r = random.Next();
            std::memcpy(&page[i], &r, 8);
        }
        std::fwrite(page.data(), 1, std::min<uint64_t>(page.size(), size - written), out);
    }
    std::fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    Random random{0x9E3779B97F4A7C15ull};
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "text" && argc == 4) {
        WriteText(argv[3], ParseSize(argv[2]), random);
    } else if (mode == "edit" && argc == 6) {
        WriteEdited(argv[4], argv[5], std::atof(argv[2]), std::atoi(argv[3]), random);
    } else if (mode == "sparse" && argc == 4) {
        WriteSparse(argv[3], ParseSize(argv[2]), random);
    } else if (mode == "tree" && argc == 5) {
        int count = std::atoi(argv[3]);
        uint64_t size = ParseSize(argv[4]);
        for (int i = 0; i < count; ++i) {
            std::string dir = std::string(argv[2]) + "/d" + std::to_string(i % 100);
            fs::create_directories(dir);
            WriteText(dir + "/f" + std::to_string(i) + ".dat", size, random);
        }
    } else if (mode == "mixed" && argc == 4) {
        // A quarter in four archives, a quarter in 32 medium files, half in small files.
        uint64_t total = ParseSize(argv[3]);
        std::string dir = argv[2];
        fs::create_directories(dir + "/archives");
        for (int i = 0; i < 4; ++i) {
            WriteText(dir + "/archives/a" + std::to_string(i) + ".pak", total / 16, random);
        }
        for (int i = 0; i < 32; ++i) {
            fs::create_directories(dir + "/media");
            WriteText(dir + "/media/m" + std::to_string(i) + ".bin", total / 128, random);
        }
        uint64_t left = total / 2;
        for (int i = 0; left > 0; ++i) {
            uint64_t size = std::min<uint64_t>(left, 4096 + random.Next() % (512 * 1024));
            std::string sub = dir + "/data/s" + std::to_string(i % 64);
            fs::create_directories(sub);
            WriteText(sub + "/f" + std::to_string(i) + ".dat", size, random);
            left -= size;
        }
    } else if (mode == "real" && argc == 4) {
        // Sizes log-normal as in documentation and data trees: log2 of the size is about
        // normal around 12 (4 KiB) with a deviation of 2.5, cut to 200 bytes .. 4 MiB.
        const int count = std::atoi(argv[3]);
        std::vector<std::string> folders;
        for (int a = 0; a < 60; ++a) {
            const std::string top = std::string(argv[2]) + "/pkg" + std::to_string(a);
            folders.push_back(top);
            for (int b = 0; b < 4; ++b) {
                folders.push_back(top + (b % 2 ? "/examples" : "/doc") + std::to_string(b));
                if (b == 3) {
                    folders.push_back(folders.back() + "/html/_static");
                }
            }
        }
        for (int i = 0; i < count; ++i) {
            double sum = 0;  // Irwin-Hall: the sum of 4 uniforms is close to normal
            for (int k = 0; k < 4; ++k) {
                sum += static_cast<double>(random.Next() >> 11) / 9007199254740992.0;
            }
            const double log2Size = 12.0 + 2.5 * (sum - 2.0) * 1.7320508;
            const uint64_t size =
                static_cast<uint64_t>(std::clamp(std::exp2(log2Size), 200.0, 4.0 * 1024 * 1024));
            const std::string& folder = folders[random.Next() % folders.size()];
            fs::create_directories(folder);
            WriteText(folder + "/file" + std::to_string(i) + ".txt", size, random);
        }
    } else {
        std::fprintf(stderr,
                     "usage: corpusgen text|sparse SIZE FILE | tree DIR COUNT SIZE | "
                     "mixed DIR TOTAL | real DIR COUNT | edit PERCENT PLACES OLD NEW\n");
        return 2;
    }
    return 0;
}
