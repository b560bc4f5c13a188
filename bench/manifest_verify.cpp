// Times what a launcher with a manifest key adds to a pass, beside what every pass does with
// the manifest: verifying files.xml against files.xml.minisig (key and signature read, the
// BLAKE2b-512 of the list, two Ed25519 checks, the trusted comment) and parsing it.
//
//   kit-bench-manifest FILES.XML FILES.XML.MINISIG PUBLIC.KEY RUNS
//
// Prints "verify MS parse MS": the medians of RUNS runs, in milliseconds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "platform/FileIo.h"
#include "platform/MessageBox.h"
#include "update/Manifest.h"
#include "update/ManifestSignature.h"

namespace {

double MedianMs(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

template <typename Work>
std::vector<double> Time(int runs, Work work) {
    std::vector<double> samples;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        samples.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    return samples;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr,
                     "usage: kit-bench-manifest FILES.XML FILES.XML.MINISIG PUBLIC.KEY RUNS\n");
        return 2;
    }
    std::string manifest, signature, key;
    for (auto [path, text] : {std::pair{argv[1], &manifest}, std::pair{argv[2], &signature}}) {
        if (Status status = ReadWholeFile(path, *text); !status.ok()) {
            std::fprintf(stderr, "kit-bench-manifest: %s\n", status.ToString().c_str());
            return 1;
        }
    }
    if (Status status = ReadKeyArgument(argv[3], key); !status.ok()) {
        std::fprintf(stderr, "kit-bench-manifest: %s\n", status.ToString().c_str());
        return 1;
    }
    const int runs = std::max(1, std::atoi(argv[4]));
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    bool verified = true;
    const auto verify = Time(runs, [&] {
        verified &= CheckSignedManifest(key, manifest, signature, 0, now).verdict ==
                    ManifestVerdict::Accepted;
    });
    bool parsed = true;
    size_t entries = 0;
    const auto parse = Time(runs, [&] {
        FileSet set = MakeFileSet();
        File self;
        parsed &= ParseManifest(manifest, set, self, true);
        entries = set.size();
    });
    if (!verified || !parsed) {
        std::fprintf(stderr, "kit-bench-manifest: the list was %s\n",
                     verified ? "not parsed" : "not verified");
        return 1;
    }
    std::printf("verify %.3f parse %.3f entries %zu\n", MedianMs(verify), MedianMs(parse), entries);
    return 0;
}
