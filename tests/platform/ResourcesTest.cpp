#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>

#include "platform/ResourceEditor.h"
#include "platform/ResourceFormat.h"
#include "platform/Resources.h"
#include "support/TestSupport.h"

namespace rf = resource_format;

namespace {

const std::string kExecutable = std::string(
    "\x7f"
    "ELF-not-really\0\x01\x02",
    19);

ResourceEditor SampleEditor() {
    ResourceEditor editor;
    editor.SetExecutable(kExecutable);
    editor.Set(ResourceType::RCData, 64832, "settings bytes");
    editor.Set(ResourceType::RCData, "CAMBRIA", "font bytes");
    editor.Set(ResourceType::String, 0, "Cambria|Caladea");
    editor.Set(ResourceType::String, 64833, "");
    editor.Set(ResourceType::RCData, "Xambria", "other");
    return editor;
}

std::string Serialized(const ResourceEditor& editor) {
    std::string out;
    EXPECT_TRUE(Ok(editor.Serialize(out)));
    return out;
}

std::string LoadOrDie(const ResourceModule& module, ResourceType type, const ResourceName& name) {
    LoadedResource res;
    EXPECT_TRUE(Ok(LoadResource(module, type, name, res)));
    return std::string(res.bytes());
}

TEST(ResourceModuleTest, ReadsWhatTheEditorWrote) {
    TempDir dir;
    ASSERT_TRUE(Ok(SampleEditor().Write(dir.path() + "exe")));
    ResourceModule module;
    ASSERT_TRUE(Ok(module.Open(dir.path() + "exe")));
    EXPECT_TRUE(module.hasContainer());
    EXPECT_EQ(module.executableSize(), kExecutable.size());
    EXPECT_EQ(module.entries().size(), 5u);

    EXPECT_EQ(LoadOrDie(module, ResourceType::RCData, 64832), "settings bytes");
    const ResourceEntry* font = module.Find(ResourceType::RCData, "Cambria");
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->name.Name(), "CAMBRIA");
    EXPECT_EQ(ResourceModule::SizeOf(*font), 10u);
    LoadedResource res;
    ASSERT_TRUE(Ok(module.Load(*font, res)));
    EXPECT_EQ(res.bytes(), "font bytes");
    res.Free();
    EXPECT_FALSE(res.IsLoaded());
    EXPECT_EQ(res.size(), 0u);

    EXPECT_EQ(LoadStringResource(module, 0), "Cambria|Caladea");
    EXPECT_EQ(LoadStringResource(module, 64833), "");
    EXPECT_EQ(LoadStringResource(module, 1), "");
    EXPECT_TRUE(module.Find(ResourceType::String, 64833));
}

TEST(ResourceModuleTest, KeysSeparateTypesIdsAndNames) {
    ResourceEditor editor;
    editor.Set(ResourceType::RCData, 1, "rc");
    editor.Set(ResourceType::String, 1, "str");
    editor.Set(ResourceType::RCData, "\xc3\x84rger", "named");  // "Ärger"
    TempDir dir;
    ASSERT_TRUE(Ok(editor.Write(dir.path() + "exe")));
    ResourceModule module;
    ASSERT_TRUE(Ok(module.Open(dir.path() + "exe")));
    EXPECT_EQ(LoadOrDie(module, ResourceType::RCData, 1), "rc");
    EXPECT_EQ(LoadOrDie(module, ResourceType::String, 1), "str");
    EXPECT_EQ(LoadOrDie(module, ResourceType::RCData, "\xc3\xa4RGER"), "named");
    EXPECT_FALSE(module.Find(ResourceType::RCData, "1"));
    EXPECT_FALSE(module.Find(ResourceType::RCData, 2));
    LoadedResource res;
    Status missing = LoadResource(module, ResourceType::RCData, "missing", res);
    EXPECT_FALSE(missing.ok());
    EXPECT_NE(missing.ToString().find("RCDATA missing not found"), std::string::npos)
        << missing.ToString();
    EXPECT_THROW(ResourceName(""), std::invalid_argument);
    EXPECT_THROW(ResourceName(65536), std::invalid_argument);
    EXPECT_THROW(ResourceName(-1), std::invalid_argument);
}

TEST(ResourceModuleTest, AFileWithoutContainerHasNoResources) {
    TempDir dir;
    for (const std::string& content : {std::string(), std::string("short"), kExecutable}) {
        std::string path = dir.Write("plain", content);
        ResourceModule module;
        ASSERT_TRUE(Ok(module.Open(path)));
        EXPECT_FALSE(module.hasContainer());
        EXPECT_TRUE(module.entries().empty());
        EXPECT_EQ(module.executableSize(), content.size());
    }
    ResourceModule module;
    Status absent = module.Open(dir.path() + "absent");
    EXPECT_FALSE(absent.ok());
    EXPECT_NE(absent.ToString().find("absent"), std::string::npos);
}

TEST(ResourceEditorTest, EditsKeepTheExecutablePartByteForByte) {
    TempDir dir;
    std::string path = dir.Write("exe", kExecutable);
    ::chmod(path.c_str(), 0751);
    ResourceEditor editor;
    ASSERT_TRUE(Ok(editor.Read(path)));
    EXPECT_EQ(editor.executable(), kExecutable);
    editor.Set(ResourceType::RCData, "Pic", "one");
    editor.Set(ResourceType::RCData, 7, "seven");
    ASSERT_TRUE(Ok(editor.Write(path)));

    ResourceEditor again;
    ASSERT_TRUE(Ok(again.Read(path)));
    EXPECT_EQ(again.executable(), kExecutable);
    again.Set(ResourceType::RCData, "PIC", "two");  // replaces in place, new spelling
    EXPECT_TRUE(again.Remove(ResourceType::RCData, 7));
    EXPECT_FALSE(again.Remove(ResourceType::RCData, 7));
    ASSERT_TRUE(Ok(again.Write(path)));
    ASSERT_TRUE(Ok(again.Read(path)));
    ASSERT_EQ(again.items().size(), 1u);
    EXPECT_EQ(again.items()[0].name.Name(), "PIC");
    EXPECT_EQ(again.items()[0].bytes, "two");

    again.RemoveAll();
    ASSERT_TRUE(Ok(again.Write(path)));
    EXPECT_EQ(ReadFileOrEmpty(path), kExecutable);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_THROW(again.Set(ResourceType::String, "name", "x"), std::invalid_argument);
}

// A file that is not ELF is written as its executable part and the container; when the first
// resource's bytes would finish an ELF identification the executable part begins (a bundle has
// none), the file must still read back as the same resources.
TEST(ResourceEditorTest, ResourcesThatStartLikeAnElfFileDoNotMakeTheFileOne) {
    const std::string elfHead(
        "\x7f"
        "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\x3e\0",
        20);
    for (size_t cut : {0, 1, 4, 5}) {
        SCOPED_TRACE(cut);
        ResourceEditor editor;
        editor.SetExecutable(elfHead.substr(0, cut));
        editor.Set(ResourceType::RCData, "Program", elfHead.substr(cut) + "rest");
        editor.Set(ResourceType::String, 3, "text");
        const std::string file = Serialized(editor);
        ResourceEditor reread;
        ASSERT_TRUE(Ok(reread.Parse(file)));
        EXPECT_EQ(reread.executable(), elfHead.substr(0, cut));
        ASSERT_EQ(reread.items().size(), 2u);
        EXPECT_EQ(reread.items()[0].bytes, elfHead.substr(cut) + "rest");
        EXPECT_EQ(reread.items()[1].bytes, "text");
        TempDir dir;
        ResourceModule module;
        ASSERT_TRUE(Ok(module.Open(dir.Write("exe", file))));
        EXPECT_EQ(LoadOrDie(module, ResourceType::RCData, "program"), elfHead.substr(cut) + "rest");
    }
    // An executable part that holds the whole identification but is too short to be an ELF
    // file: readers take a file shorter than an ELF header for another file, so resources
    // that keep it so are written; with more, every reader would find a damaged ELF file.
    ResourceEditor editor;
    editor.SetExecutable(elfHead.substr(0, 8));
    editor.Set(ResourceType::RCData, 1, "x");
    ResourceEditor reread;
    ASSERT_TRUE(Ok(reread.Parse(Serialized(editor))));
    ASSERT_EQ(reread.items().size(), 1u);
    EXPECT_EQ(reread.executable(), elfHead.substr(0, 8));
    editor.Set(ResourceType::RCData, 1, "resource bytes");
    std::string out;
    Status refused = editor.Serialize(out);
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.ToString().find("starts like an ELF file"), std::string::npos)
        << refused.ToString();
}

// A copy of a small real program (an ELF executable) in `dir`.
std::string CopyOfTrue(const TempDir& dir, const std::string& name) {
    std::string path = dir.path() + name;
    WriteFileOrDie(path, ReadFileOrEmpty("/bin/true"));
    ::chmod(path.c_str(), 0755);
    return path;
}

// SampleEditor's resources written into the ELF executable at `path`.
void WriteSampleInto(const std::string& path) {
    ResourceEditor editor;
    ASSERT_TRUE(Ok(editor.Read(path)));
    const ResourceEditor sample = SampleEditor();
    for (const ResourceEditor::Item& item : sample.items()) {
        editor.Set(item.type, item.name, item.bytes);
    }
    ASSERT_TRUE(Ok(editor.Write(path)));
}

bool Runs(const std::string& path) {
    int status = std::system(("'" + path + "'").c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The offset of the last section header, which is where the editor adds its section.
size_t LastSectionHeader(const std::string& file) {
    return static_cast<size_t>(rf::GetU64(&file[40]) + (rf::GetU16(&file[60]) - 1) * 64);
}

// In an ELF executable the resources live in a section of their own, which the program does
// not load and strip keeps; editing keeps every byte the program loads.
TEST(ResourceEditorTest, AnElfExecutableKeepsItsResourcesInASectionThatSurvivesStrip) {
    TempDir dir;
    const std::string path = CopyOfTrue(dir, "true");
    ResourceEditor editor;
    ASSERT_TRUE(Ok(editor.Read(path)));
    editor.Set(ResourceType::RCData, 1, std::string(100000, 'x'));
    editor.Set(ResourceType::String, 0, "text");
    ASSERT_TRUE(Ok(editor.Write(path)));
    EXPECT_TRUE(Runs(path));
    ResourceModule module;
    ASSERT_TRUE(Ok(module.Open(path)));
    EXPECT_TRUE(module.inSection());
    EXPECT_EQ(LoadStringResource(module, 0), "text");
    // Every byte a program header maps is the original's.
    const std::string original = ReadFileOrEmpty("/bin/true");
    const std::string written = ReadFileOrEmpty(path);
    size_t loaded = 0;
    for (size_t i = 0; i < rf::GetU16(&original[56]); ++i) {
        const char* header = &original[rf::GetU64(&original[32]) + i * 56];
        loaded = std::max<size_t>(loaded, rf::GetU64(header + 8) + rf::GetU64(header + 32));
    }
    ASSERT_GT(loaded, 1000u);
    EXPECT_TRUE(written.compare(64, loaded - 64, original, 64, loaded - 64) == 0);

    // Writing again replaces the section instead of adding another copy.
    ASSERT_TRUE(Ok(editor.Read(path)));
    editor.Set(ResourceType::String, 0, "more");
    ASSERT_TRUE(Ok(editor.Write(path)));
    EXPECT_EQ(ReadFileOrEmpty(path).size(), written.size());

    for (const char* strip : {"strip", "strip --strip-debug",
                              "strip --remove-section=.comment --remove-section=.note"}) {
        const std::string copy = dir.path() + "stripped";
        WriteFileOrDie(copy, ReadFileOrEmpty(path));
        ::chmod(copy.c_str(), 0755);
        ASSERT_EQ(std::system((std::string(strip) + " '" + copy + "'").c_str()), 0) << strip;
        EXPECT_TRUE(Runs(copy)) << strip;
        ASSERT_TRUE(Ok(module.Open(copy)));
        EXPECT_EQ(LoadStringResource(module, 0), "more") << strip;
        // And a stripped file can be edited again.
        ResourceEditor again;
        ASSERT_TRUE(Ok(again.Read(copy)));
        again.Set(ResourceType::String, 0, "after strip");
        ASSERT_TRUE(Ok(again.Write(copy)));
        EXPECT_TRUE(Runs(copy)) << strip;
        ASSERT_TRUE(Ok(module.Open(copy)));
        EXPECT_EQ(LoadStringResource(module, 0), "after strip") << strip;
        EXPECT_EQ(LoadOrDie(module, ResourceType::RCData, 1), std::string(100000, 'x'));
    }

    // No resources: an empty section, no container.
    editor.RemoveAll();
    ASSERT_TRUE(Ok(editor.Write(path)));
    EXPECT_TRUE(Runs(path));
    ASSERT_TRUE(Ok(module.Open(path)));
    EXPECT_FALSE(module.hasContainer());
}

// An ELF executable that an earlier build branded carries its container at its end: it is
// read there, and the next write moves it into the section.
TEST(ResourceEditorTest, AnAppendedContainerOfAnElfExecutableMovesIntoTheSection) {
    TempDir dir;
    const std::string path = CopyOfTrue(dir, "true");
    std::string container;
    ASSERT_TRUE(Ok(SampleEditor().SerializeContainer(container)));
    WriteFileOrDie(path, ReadFileOrEmpty("/bin/true") + container);
    ResourceModule module;
    ASSERT_TRUE(Ok(module.Open(path)));
    EXPECT_FALSE(module.inSection());
    EXPECT_EQ(LoadOrDie(module, ResourceType::RCData, "cambria"), "font bytes");

    ResourceEditor editor;
    ASSERT_TRUE(Ok(editor.Read(path)));
    EXPECT_EQ(editor.executable(), ReadFileOrEmpty("/bin/true"));
    ASSERT_TRUE(Ok(editor.Write(path)));
    EXPECT_TRUE(Runs(path));
    ASSERT_TRUE(Ok(module.Open(path)));
    EXPECT_TRUE(module.inSection());
    EXPECT_EQ(LoadOrDie(module, ResourceType::RCData, "cambria"), "font bytes");
    const std::string written = ReadFileOrEmpty(path);
    EXPECT_EQ(written.find(std::string(rf::kMagic, 8) + std::string(container.size(), '\0')),
              std::string::npos);
}

// A module keeps reading the file it opened, also after another file was renamed over its
// path, as a launcher's is while a self-replacement puts its successor in place.
TEST(ResourceModuleTest, KeepsReadingTheFileItOpened) {
    TempDir dir;
    ASSERT_TRUE(Ok(SampleEditor().Write(dir.path() + "exe")));
    ResourceModule module;
    ASSERT_TRUE(Ok(module.Open(dir.path() + "exe")));
    ResourceEditor other;
    other.SetExecutable("another program");
    other.Set(ResourceType::RCData, "CAMBRIA", "other font");
    ASSERT_TRUE(Ok(other.Write(dir.path() + "exe")));
    EXPECT_EQ(LoadOrDie(module, ResourceType::RCData, "CAMBRIA"), "font bytes");
    EXPECT_EQ(LoadStringResource(module, 0), "Cambria|Caladea");
}

// Damaged containers. The layout of SampleEditor's file: executable part, data, directory
// (entries: RCDATA #64832 at +0, RCDATA "CAMBRIA" at +18 with its name at +36, STRING #0 at
// +43, STRING #64833 at +61, RCDATA "Xambria" at +79 with its name at +97), trailer.
struct Damage {
    const char* name;
    std::function<void(std::string& file, size_t dir, size_t trailer)> apply;
    bool reseal;           // recompute both checksums so the rule behind them is reached
    const char* expected;  // part of the error
};

void Reseal(std::string& file, size_t dir, size_t trailer) {
    std::string crc;
    rf::PutU32(crc, rf::Crc32(std::string_view(file).substr(dir, trailer - dir)));
    file.replace(trailer + 16, 4, crc);
    crc.clear();
    rf::PutU32(crc, rf::Crc32(std::string_view(file).substr(trailer, 20)));
    file.replace(trailer + 20, 4, crc);
}

void PutU32At(std::string& file, size_t at, uint32_t value) {
    std::string bytes;
    rf::PutU32(bytes, value);
    file.replace(at, 4, bytes);
}

Status OpensCleanly(const std::string& content) {
    TempDir dir;
    ResourceModule module;
    return module.Open(dir.Write("exe", content));
}

TEST(ResourceModuleTest, RefusesDamagedContainers) {
    const std::string good = Serialized(SampleEditor());
    const size_t trailer = good.size() - rf::kTrailerSize;
    const size_t dir = trailer - rf::GetU32(&good[trailer + 8]);
    const Damage cases[] = {
        {"trailer byte flipped", [](std::string& f, size_t, size_t t) { f[t + 9] ^= 1; }, false,
         "trailer checksum"},
        {"directory byte flipped", [](std::string& f, size_t d, size_t) { f[d + 5] ^= 1; }, false,
         "directory checksum"},
        {"container larger than the file",
         [](std::string& f, size_t, size_t t) {
             f.replace(t, 8, std::string("\xff\xff\xff\x7f\0\0\0\0", 8));
         },
         true, "truncated"},
        {"container smaller than its directory",
         [](std::string& f, size_t, size_t t) {
             f.replace(t, 8, std::string("\x21\0\0\0\0\0\0\0", 8));
         },
         true, "smaller than its directory"},
        {"entry count too large", [](std::string& f, size_t, size_t t) { PutU32At(f, t + 12, 99); },
         true, "cannot hold"},
        {"entry count too small", [](std::string& f, size_t, size_t t) { PutU32At(f, t + 12, 4); },
         true, "stray bytes"},
        {"unknown type", [](std::string& f, size_t d, size_t) { f[d] = 3; }, true, "unknown type"},
        {"unknown key kind", [](std::string& f, size_t d, size_t) { f[d + 1] = 2; }, true,
         "unknown key kind"},
        {"id entry with a name", [](std::string& f, size_t d, size_t) { f[d + 16] = 1; }, true,
         "id entry with a name"},
        {"named string entry", [](std::string& f, size_t d, size_t) { f[d + 18] = 2; }, true,
         "string-table entry with a name"},
        {"name runs past the directory", [](std::string& f, size_t d, size_t) { f[d + 34] = 100; },
         true, "entry 1"},
        {"empty name", [](std::string& f, size_t d, size_t) { f[d + 34] = 0; }, true,
         "bad name length"},
        {"name not UTF-8", [](std::string& f, size_t d, size_t) { f[d + 37] = '\xff'; }, true,
         "not UTF-8"},
        {"data outside the data area",
         [](std::string& f, size_t d, size_t) { PutU32At(f, d + 4, 0x7fffffff); }, true,
         "outside the data area"},
        {"size outside the data area",
         [](std::string& f, size_t d, size_t) { PutU32At(f, d + 8, 0xffffffff); }, true,
         "outside the data area"},
        {"same name in other letter case",
         [](std::string& f, size_t d, size_t) { f[d + 97] = 'c'; }, true, "appears twice"},
        {"same id twice", [](std::string& f, size_t d, size_t) { f[d + 63] = f[d + 64] = 0; }, true,
         "#0 appears twice"},
    };
    for (const Damage& damage : cases) {
        std::string file = good;
        damage.apply(file, dir, trailer);
        if (damage.reseal) {
            Reseal(file, dir, trailer);
        }
        Status status = OpensCleanly(file);
        EXPECT_FALSE(status.ok()) << damage.name;
        EXPECT_NE(status.ToString().find(damage.expected), std::string::npos)
            << damage.name << ": " << status.ToString();
        ResourceEditor editor;
        EXPECT_FALSE(editor.Parse(file).ok()) << damage.name;
    }
}

// Every single flipped byte and every cut of the file is refused or yields no resources;
// a resource never loads with other bytes than were written.
TEST(ResourceModuleTest, NoFlipOrCutLoadsWrongBytes) {
    const ResourceEditor sample = SampleEditor();
    const std::string good = Serialized(sample);
    TempDir dir;
    auto check = [&](const std::string& file, const std::string& what) {
        ResourceModule module;
        if (Status status = module.Open(dir.Write("exe", file)); !status.ok()) {
            EXPECT_NE(status.ToString().find("damaged resource container"), std::string::npos)
                << what;
            return;
        }
        for (const ResourceEntry& entry : module.entries()) {
            LoadedResource res;
            if (module.Load(entry, res).ok()) {
                const ResourceEditor::Item* item = sample.Get(entry.type, entry.name);
                ASSERT_NE(item, nullptr) << what;
                EXPECT_EQ(res.bytes(), item->bytes) << what;
            }
        }
    };
    for (size_t i = kExecutable.size(); i < good.size(); ++i) {
        std::string file = good;
        file[i] ^= 0xFF;
        check(file, "flip at " + std::to_string(i));
    }
    for (size_t cut = 0; cut < good.size(); ++cut) {
        check(good.substr(0, cut), "cut to " + std::to_string(cut));
        check(good.substr(good.size() - cut), "front cut to " + std::to_string(cut));
    }
}

// Damaged ELF files and sections: refused with the fault named, never read outside the file.
TEST(ResourceModuleTest, RefusesDamagedSections) {
    TempDir dir;
    const std::string path = CopyOfTrue(dir, "true");
    WriteSampleInto(path);
    const std::string good = ReadFileOrEmpty(path);
    const size_t header = LastSectionHeader(good);
    const uint64_t offset = rf::GetU64(&good[header + 24]);
    const uint64_t size = rf::GetU64(&good[header + 32]);
    auto put64 = [](std::string& f, size_t at, uint64_t value) {
        std::string bytes;
        rf::PutU64(bytes, value);
        f.replace(at, 8, bytes);
    };
    const struct {
        const char* name;
        std::function<void(std::string&)> apply;
        const char* expected;
    } cases[] = {
        {"section starting one byte early",
         [&](std::string& f) {
             put64(f, header + 24, offset - 1);
             put64(f, header + 32, size + 1);
         },
         "in a section of"},
        {"section one byte shorter", [&](std::string& f) { put64(f, header + 32, size - 1); },
         "holds no container"},
        {"section outside the file", [&](std::string& f) { put64(f, header + 24, f.size()); },
         "lies outside the file"},
        {"section table cut off", [&](std::string& f) { f.resize(header); },
         "section table lies outside the file"},
        {"name outside the name table", [&](std::string& f) { PutU32At(f, header, 0x7fffffff); },
         "lies outside the name table"},
        {"empty name table",
         [&](std::string& f) {
             const size_t names = rf::GetU64(&f[40]) + rf::GetU16(&f[62]) * 64;
             put64(f, names + 32, 0);
         },
         "lies outside the name table"},
        {"directory byte flipped",
         [&](std::string& f) { f[offset + size - rf::kTrailerSize - 1] ^= 1; },
         "directory checksum"},
    };
    for (const auto& c : cases) {
        std::string file = good;
        c.apply(file);
        Status status = OpensCleanly(file);
        EXPECT_FALSE(status.ok()) << c.name;
        EXPECT_NE(status.ToString().find(c.expected), std::string::npos)
            << c.name << ": " << status.ToString();
        // kitforge's reader refuses it too, so nothing is written from a misread table.
        ResourceEditor editor;
        EXPECT_FALSE(editor.Parse(file).ok()) << c.name;
    }
}

// A container appended to an ELF file that begins inside the ELF header: refused, since the
// editor would write it back behind a header cut short, which no reader could open.
TEST(ResourceModuleTest, RefusesAContainerThatOverlapsTheElfHeader) {
    // An ELF header without sections or segments whose bytes after the 8th are the first
    // resource's bytes.
    std::string header(64, '\0');
    header.replace(0, 8,
                   "\x7f"
                   "ELF\x02\x01\x01\x00",
                   8);
    // (The editor refuses to write such a file; one made by hand.)
    ResourceEditor editor;
    editor.Set(ResourceType::RCData, 1, header.substr(8) + "pack");
    std::string container;
    ASSERT_TRUE(Ok(editor.SerializeContainer(container)));
    const std::string file = header.substr(0, 8) + container;
    ASSERT_EQ(file.substr(0, 64), header);
    Status status = OpensCleanly(file);
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.ToString().find("overlaps the ELF header"), std::string::npos)
        << status.ToString();
    ResourceEditor reader;
    EXPECT_FALSE(reader.Parse(file).ok());
}

// The same for the section of an ELF executable, through the editor's reader (in memory):
// flips and cuts from the container's start to the end of the file (the container and the
// section table).
TEST(ResourceModuleTest, NoFlipOrCutOfASectionLoadsWrongBytes) {
    TempDir dir;
    const std::string path = CopyOfTrue(dir, "true");
    const ResourceEditor sample = SampleEditor();
    WriteSampleInto(path);
    const std::string good = ReadFileOrEmpty(path);
    const size_t start = static_cast<size_t>(rf::GetU64(&good[LastSectionHeader(good) + 24]));
    auto check = [&](const std::string& file, const std::string& what) {
        ResourceEditor editor;
        if (Status status = editor.Parse(file); !status.ok()) {
            EXPECT_NE(status.ToString().find("damaged"), std::string::npos)
                << what << ": " << status.ToString();
            return;
        }
        for (const ResourceEditor::Item& item : editor.items()) {
            const ResourceEditor::Item* written = sample.Get(item.type, item.name);
            ASSERT_NE(written, nullptr) << what;
            EXPECT_EQ(item.bytes, written->bytes) << what;
        }
    };
    for (size_t i = start; i < good.size(); ++i) {
        std::string file = good;
        file[i] ^= 0xFF;
        check(file, "flip at " + std::to_string(i));
        check(good.substr(0, i), "cut to " + std::to_string(i));
    }
}

}  // namespace
