/*
 * Tests the reading of an XML file list into a FileSet plus a separate self entry, through
 * ParseManifest and ParseManifestInPlace, and the helpers behind it: EntryNames collision lookup,
 * ParseHash, the pathLess order and text conversion. Refused manifests show one message box, which
 * MessageBoxRecorder captures. Malformed hash or timestamp values throw Exception instead. Small
 * helpers build entry elements, parse into a Parsed bundle and list paths in set order, so most
 * checks compare whole lists.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/Exception.h"
#include "platform/Text.h"
#include "support/TestSupport.h"
#include "update/FileUtils.h"
#include "update/Manifest.h"

namespace {

using ::testing::ElementsAre;

// Mixes lower- and upper-case hex digits so decoding of both cases is checked; its 32 digits
// become 16 bytes, with hash[0] 0x01 and hash[15] 0xef.
constexpr const char* kHashA = "0123456789abcdef0123456789ABCDEF";
// All digits are f, so hash[0] of 0xff tells the self entry's hash apart from the entries' kHashA.
constexpr const char* kHashB = "ffffffffffffffffffffffffffffffff";

// Every entry gets size 10 and kHashA; `more` is pasted verbatim inside the tag, so it must start
// with a space, e.g. Entry("normal", "a") gives <normal path="a" size="10" hash="..."/>.
std::string Entry(const std::string& element, const std::string& path,
                  const std::string& more = "") {
    return "<" + element + " path=\"" + path + "\" size=\"10\" hash=\"" + kHashA + "\"" + more +
           "/>";
}

// The set starts from MakeFileSet, so it carries the ordering the parser expects; self stays
// default (empty path, size 0) when the document has no self element.
struct Parsed {
    bool accepted = false;
    FileSet set = MakeFileSet();
    File self;
};

// Omits the fourth ParseManifest argument, so sha256 attributes are not read here.
Parsed Parse(const std::string& body) {
    Parsed p;
    p.accepted = ParseManifest(body, p.set, p.self);
    return p;
}

// Keeps set iteration order, so comparing the result with ElementsAre checks ordering as well as
// content.
std::vector<std::string> Paths(const FileSet& set) {
    std::vector<std::string> out;
    for (const File& f : set) {
        out.push_back(Utf16ToUtf8(f.path));
    }
    return out;
}

// Reinterprets the 64 bits as a double via memcpy rather than a pointer cast; the 8 bytes match a
// 64-bit double.
double BitsToDouble(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

// Mixes \r\n, \n and \r line ends and an XML declaration; the expected path list is the set's
// case-insensitive order, not document order.
TEST(ManifestTest, ReadsEntriesFlagsSizesAndTimestamps) {
    MessageBoxRecorder boxes;
    // The hex.dat hash has text after its 32 digits, which is ignored, and its size "0x1F" is read
    // as hexadecimal, giving 31.
    Parsed p = Parse(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<files>\r\n"
        "<self path=\"launcher\" hash=\"" +
        std::string(kHashB) + "\" size=\"77\"/>\r\n" +
        Entry("normal", "data\\b.bin", " timestamp=\"41d954e6e8000000\"") + "\r\n" +
        Entry("critical", "system\\game.bin", " once=\"\"") + "\n" +
        Entry("Critical", "a &amp; b.txt") + "\r" +
        "<normal path=\"hex.dat\" size=\"0x1F\" hash=\"" + std::string(kHashA) +
        "extra-ignored\"/>" + "</files>");
    ASSERT_TRUE(p.accepted);
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_EQ(Utf16ToUtf8(p.self.path), "launcher");
    EXPECT_EQ(p.self.size, 77);
    EXPECT_EQ(p.self.hash[0], 0xff);
    EXPECT_THAT(Paths(p.set),
                ElementsAre("a & b.txt", "data\\b.bin", "hex.dat", "system\\game.bin"));

    // Builds a key holding only a path and dereferences the result unchecked, so each path looked
    // up must be in the set.
    auto find = [&](const char16_t* path) {
        File key;
        key.path = path;
        return *p.set.find(key);
    };
    File game = find(u"system\\game.bin");
    EXPECT_TRUE(game.critical);
    EXPECT_TRUE(game.once);  // an empty value counts: presence alone
    // Without a timestamp attribute the entry keeps 0.0.
    EXPECT_EQ(game.timestamp, 0.0);
    EXPECT_EQ(game.hash[0], 0x01);
    EXPECT_EQ(game.hash[15], 0xef);
    EXPECT_FALSE(find(u"a & b.txt").critical);  // "Critical" is a normal entry
    // The timestamp's hex digits are the raw bit pattern of the double, not a number converted to
    // one.
    EXPECT_EQ(find(u"data\\b.bin").timestamp, BitsToDouble(0x41d954e6e8000000ull));
    EXPECT_EQ(find(u"hex.dat").size, 31);
}

// Parses the same entry with and without the executable attribute and compares every other field.
TEST(ManifestTest, TheExecutableAttributeMarksTheEntryAndChangesNothingElse) {
    // mkpatch's optional attribute: one more attribute that the format's readers pass over.
    const std::string more = " timestamp=\"41d954e6e8000000\" once=\"once\"";
    Parsed plain = Parse("<files>" + Entry("critical", "system\\game", more) + "</files>");
    Parsed marked =
        Parse("<files>" + Entry("critical", "system\\game", more + " executable=\"executable\"") +
              "</files>");
    ASSERT_TRUE(plain.accepted && marked.accepted);
    const File& a = *plain.set.begin();
    const File& b = *marked.set.begin();
    EXPECT_FALSE(a.executable);
    EXPECT_TRUE(b.executable);
    EXPECT_EQ(a.path, b.path);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.hash, b.hash);
    EXPECT_EQ(a.timestamp, b.timestamp);
    EXPECT_EQ(a.critical, b.critical);
    EXPECT_EQ(a.once, b.once);
}

// A launcher that verifies signed lists reads every entry's "sha256" and refuses an entry
// without a well-formed one; every other reader passes over the attribute.
TEST(ManifestTest, Sha256DigestsAreReadOnlyWhenAskedFor) {
    // 64 hex digits decode to the 32 bytes of a sha256 digest.
    const std::string digest(64, 'a');
    const std::string upper = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789ABCDEF";
    // Cases in order: valid lower case, valid mixed case, missing, 63 digits, 65 digits, and 63
    // digits followed by a non-hex character; only the first two may be accepted.
    struct Case {
        std::string attribute;
        bool accepted;
    } cases[] = {
        {" sha256=\"" + digest + "\"", true},
        {" sha256=\"" + upper + "\"", true},
        {"", false},
        {" sha256=\"" + digest.substr(1) + "\"", false},
        {" sha256=\"" + digest + "a\"", false},
        {" sha256=\"" + digest.substr(1) + "g\"", false},
    };
    for (const Case& c : cases) {
        // Each attribute under test goes once on self and once on the entry, with a valid digest
        // on the other, so the message must name whichever one carries the fault.
        for (bool onSelf : {false, true}) {
            const std::string self = "<self path=\"launcher\" size=\"5\" hash=\"" +
                                     std::string(kHashA) + "\"" +
                                     (onSelf ? c.attribute : " sha256=\"" + digest + "\"") + "/>";
            const std::string body =
                "<files>" + self +
                Entry("normal", "a", onSelf ? " sha256=\"" + digest + "\"" : c.attribute) +
                "</files>";
            MessageBoxRecorder boxes;
            // Without the flag, even a missing or malformed sha256 is accepted and hasSha256 stays
            // false on both.
            Parsed plain = Parse(body);
            EXPECT_TRUE(plain.accepted) << body;
            EXPECT_FALSE(plain.set.begin()->hasSha256);
            EXPECT_FALSE(plain.self.hasSha256);

            Parsed read;
            // The trailing true asks for sha256 to be read and checked.
            read.accepted = ParseManifest(body, read.set, read.self, true);
            EXPECT_EQ(read.accepted, c.accepted) << body;
            if (!c.accepted) {
                // A bad digest is reported by exactly one box and a false result, not by an
                // exception.
                ASSERT_EQ(boxes.boxes().size(), 1u);
                EXPECT_EQ(boxes.boxes()[0].caption, "Error in XML file!");
                EXPECT_THAT(boxes.boxes()[0].text,
                            ::testing::HasSubstr(onSelf ? "\"launcher\" carries no valid sha256"
                                                        : "\"a\" carries no valid sha256"));
            } else {
                EXPECT_TRUE(read.self.hasSha256 && read.set.begin()->hasSha256);
            }
        }
    }
    // upper starts with "01" and ends with "EF", giving sha256[0] 0x01 and sha256[31] 0xEF.
    File entry;
    FileSet set = MakeFileSet();
    ASSERT_TRUE(
        ParseManifest("<files>" + Entry("normal", "a", " sha256=\"" + upper + "\"") + "</files>",
                      set, entry, true));
    EXPECT_EQ(set.begin()->sha256[0], 0x01);
    EXPECT_EQ(set.begin()->sha256[31], 0xEF);
}

// A root with no children is accepted; the self entry keeps its defaults.
TEST(ManifestTest, AnEmptyRootGivesAnEmptySetAndNoSelfEntry) {
    Parsed p = Parse("<files/>");
    ASSERT_TRUE(p.accepted);
    EXPECT_TRUE(p.set.empty());
    EXPECT_TRUE(p.self.path.empty());
    EXPECT_EQ(p.self.size, 0);
}

// The first entry in document order wins: the later "critical" spelling is dropped, so critical
// stays false.
TEST(ManifestTest, PathsThatDifferOnlyInCaseAreOneEntryKeepingTheFirst) {
    Parsed p = Parse("<f>" + Entry("normal", "Data\\A.bin", " timestamp=\"0000000000000001\"") +
                     Entry("critical", "data\\a.BIN") + "</f>");
    ASSERT_TRUE(p.accepted);
    ASSERT_EQ(p.set.size(), 1u);
    EXPECT_EQ(Utf16ToUtf8(p.set.begin()->path), "Data\\A.bin");
    EXPECT_FALSE(p.set.begin()->critical);
}

// Forward slash, backslash, a "." segment and letter case all name d/x.bin; the stored path keeps
// the first spelling exactly as written.
TEST(ManifestTest, PathsThatNameOneLocalFileAreOneEntryKeepingTheFirst) {
    Parsed p = Parse("<f>" + Entry("normal", "d/x.bin", " timestamp=\"0000000000000001\"") +
                     Entry("critical", "d\\x.bin") + Entry("normal", "D\\.\\X.BIN") +
                     Entry("normal", "d\\y.bin") + "</f>");
    ASSERT_TRUE(p.accepted);
    EXPECT_THAT(Paths(p.set), ElementsAre("d/x.bin", "d\\y.bin"));
    EXPECT_FALSE(p.set.begin()->critical);
}

// Add returns nullopt for a new name and the earlier stored name on a collision; a colliding name
// is not stored, so the size stays 1.
TEST(EntryNamesTest, PathsCollideWhenTheyAreOneSetElementOrNameOneLocalFile) {
    struct Case {
        const char16_t* first;
        const char16_t* second;
        bool collide;
    } cases[] = {
        {u"a.txt", u"a.txt", true},
        {u"Data\\A.bin", u"data\\a.BIN", true},
        {u"d/x.bin", u"d\\x.bin", true},       // separators alike: one local file
        {u"a\\.\\b", u"A\\b", true},           // "." names the folder itself
        {u"\u03c3.txt", u"\u03c2.TXT", true},  // sigma and final sigma fold alike
        {u"\uff21.txt", u"a.txt", true},       // width: one set element, two files
        {u"a.txt", u"b.txt", false},
        {u"a\\b", u"a\\b\\c", false},
        {u"x1", u"x10", false},
        {u"", u"\u200b", false},  // only the empty path equals the empty path
    };
    for (const Case& c : cases) {
        EntryNames names;
        EXPECT_EQ(names.Add(c.first), std::nullopt);
        auto earlier = names.Add(c.second);
        EXPECT_EQ(earlier.has_value(), c.collide)
            << Utf16ToUtf8(c.first) << " / " << Utf16ToUtf8(c.second);
        if (earlier) {
            EXPECT_EQ(*earlier, c.first);
            EXPECT_EQ(names.size(), 1u);
        }
    }
}

// 50000 names spread over 100 folders; the second pass upper-cases ASCII letters and turns
// backslashes into slashes, and each variant must return its original.
TEST(EntryNamesTest, FindsEachCollisionAmongManyNames) {
    auto name = [](int k) {
        return Utf8ToUtf16("Folder" + std::to_string(k % 100) + "\\File" + std::to_string(k) +
                           ".dat");
    };
    EntryNames names;
    for (int k = 0; k < 50000; ++k) {
        ASSERT_EQ(names.Add(name(k)), std::nullopt) << k;
    }
    for (int k = 0; k < 50000; ++k) {
        std::u16string variant = name(k);
        for (char16_t& c : variant) {
            c = c == u'\\' ? u'/' : (c >= u'a' && c <= u'z' ? c - u'a' + u'A' : c);
        }
        ASSERT_EQ(names.Add(variant), name(k)) << k;
    }
    // The size staying at 50000 shows that none of the colliding variants were inserted.
    EXPECT_EQ(names.size(), 50000u);
}

// A global because pugixml takes a plain function pointer: the counting allocator below must be a
// lambda without captures, so the counter cannot be captured.
size_t parserBytes = 0;  // what the XML parser has allocated while counted

// The vector from ParseManifestInPlace must equal the set's order; a strict pathLess between
// neighbours also means no two list entries compare equal.
TEST(ManifestTest, TheListComesInTheOrderOfTheSet) {
    // The list is ordered by collation keys computed once per path; the set compares paths
    // through the collator. Both must give one order, ties and all: letter case, accents,
    // punctuation, digits, folders, characters outside the first plane.
    const std::vector<std::string> names = {"b.txt",
                                            "B.txt",
                                            "a\\b.txt",
                                            "a\\B.txt",
                                            "a-b.txt",
                                            "a_b.txt",
                                            "a b.txt",
                                            "a.b",
                                            "ab",
                                            "\xc3\xa9t\xc3\xa9.txt",
                                            "ete.txt",
                                            "\xc3\x89TE.txt",
                                            "etf.txt",
                                            "10.dat",
                                            "9.dat",
                                            "x\\y\\z",
                                            "x\\y.z",
                                            "x.y\\z",
                                            "\xf0\x9f\x8e\xae.bin",
                                            "zz\\a",
                                            "Zz\\A",
                                            "~tilde",
                                            "(paren)",
                                            "stra\xc3\x9f"
                                            "e",
                                            "strasse",
                                            "\xef\xac\x81le",
                                            "file",
                                            "\xc3\x85ngstr\xc3\xb6m",
                                            "angstrom",
                                            "\xce\xa3\xce\xbf\xcf\x86\xce\xaf\xce\xb1",
                                            "\xd0\x96\xd0\xb8\xd0\xb7\xd0\xbd\xd1\x8c"};
    std::string body = "<files>";
    for (const std::string& name : names) {
        body += Entry("normal", name);
    }
    body += "</files>";

    Parsed p = Parse(body);
    ASSERT_TRUE(p.accepted);
    // The in-place parser takes the string by non-const reference and may work inside it, so it
    // gets its own copy.
    std::string copy = body;
    std::vector<File> list;
    File self;
    ASSERT_TRUE(ParseManifestInPlace(copy, list, self));
    std::vector<std::string> fromList;
    for (const File& f : list) {
        fromList.push_back(Utf16ToUtf8(f.path));
    }
    EXPECT_EQ(fromList, Paths(p.set));
    for (size_t i = 1; i < list.size(); ++i) {
        EXPECT_TRUE(pathLess(list[i - 1], list[i])) << fromList[i - 1] << " / " << fromList[i];
    }
}

// Counts pugixml's allocations during one in-place parse: 200 paths of about 3000 characters make
// a body of roughly 600 KB, so a copy of it alone would exceed a quarter of its size.
TEST(ManifestTest, AManifestIsParsedWhereItLies) {
    // A manifest can be hundreds of megabytes: the parser works on the received body instead
    // of a copy of it. Few entries with long paths make a copy stand out from the tree.
    std::string body = "<files>\r\n";
    for (int i = 0; i < 200; ++i) {
        body += Entry("normal", std::string(3000, 'a') + std::to_string(i)) + "\r\n";
    }
    body += "</files>";
    // Taken before parsing, since the in-place parse may alter body.
    const size_t bodySize = body.size();
    auto* allocate = pugi::get_memory_allocation_function();
    auto* deallocate = pugi::get_memory_deallocation_function();
    parserBytes = 0;
    // std::free pairs with the std::malloc in the counting function.
    pugi::set_memory_management_functions(
        [](size_t size) {
            parserBytes += size;
            return std::malloc(size);
        },
        std::free);
    FileSet set = MakeFileSet();
    File self;
    bool accepted = ParseManifestInPlace(body, set, self);
    // The original allocators are restored straight after the parse and before any assertion, so
    // later pugixml use is not counted.
    pugi::set_memory_management_functions(allocate, deallocate);
    EXPECT_TRUE(accepted);
    EXPECT_EQ(set.size(), 200u);
    EXPECT_LT(parserBytes, bodySize / 4);
}

// Each case must give exactly one error box; its text is the parser's description, or the reader's
// own message for a nested timestamp element.
TEST(ManifestTest, RejectedDocumentsShowTheirReason) {
    struct Case {
        const char* body;
        const char* text;
    } cases[] = {
        {"", "No document element found"},
        {"<files><normal></files>", "Start-end tags mismatch"},
        // A typical error page: HTML, not well-formed XML.
        {"<html>\r\n<head><title>404 Not Found</title></head>\r\n<body>\r\n<center><h1>404 "
         "Not Found</h1></center>\r\n<hr><center>web server</center>\r\n</body>\r\n</html>\r\n",
         "Start-end tags mismatch"},
        {"<files><normal path=\"a\" size=\"1\" hash=\"x\"><x><timestamp/></x></normal></files>",
         "Invalid XML (contains <timestamp />)!"},
    };
    for (const Case& c : cases) {
        MessageBoxRecorder boxes;
        Parsed p = Parse(c.body);
        EXPECT_FALSE(p.accepted) << c.body;
        ASSERT_EQ(boxes.boxes().size(), 1u) << c.body;
        EXPECT_EQ(boxes.boxes()[0].caption, "Error in XML file!");
        EXPECT_EQ(boxes.boxes()[0].icon, MessageIcon::Error);
        if (c.text) {
            EXPECT_EQ(boxes.boxes()[0].text, c.text);
        }
    }
}

// Each path is tried as a second entry after a valid one and as the self path. Cases: parent
// segments, rooted paths, a drive letter, an empty segment, a trailing separator, an empty path
// and an XML character reference for a newline.
TEST(ManifestTest, PathsThatWouldLeaveTheGameFolderRejectTheManifest) {
    for (std::string path :
         {"..\\..\\etc\\passwd", "\\etc\\passwd", "/etc/passwd", "C:\\Windows\\evil.dll", "a\\\\b",
          "dir\\", "", "a&#10;b", "data\\..\\..\\x"}) {
        for (bool asSelf : {false, true}) {
            // Skipped because an empty self path cannot be refused.
            if (asSelf && path.empty()) {
                continue;  // an empty self path means "no self entry"
            }
            MessageBoxRecorder boxes;
            std::string body =
                asSelf ? "<f><self path=\"" + path + "\" hash=\"" + kHashA + "\" size=\"1\"/></f>"
                       : "<f>" + Entry("normal", "ok.txt") + Entry("normal", path) + "</f>";
            Parsed p = Parse(body);
            EXPECT_FALSE(p.accepted) << path;
            ASSERT_EQ(boxes.boxes().size(), 1u) << path;
            EXPECT_EQ(boxes.boxes()[0].caption, "Error in XML file!");
            EXPECT_THAT(boxes.boxes()[0].text, ::testing::HasSubstr("Refused path"));
        }
    }
}

// Bad hashes and timestamps throw Exception rather than showing a box; the timestamp message shows
// the value with "0x" put in front, and 17 digits do not fit in 64 bits.
TEST(ManifestTest, MalformedValuesRaise) {
    struct Case {
        std::string body;
        std::string message;
    } cases[] = {
        {"<f><self path=\"l\" hash=\"0123456789abcdef0123456789abcde\" size=\"1\"/></f>",
         "Invalid hash: 0123456789abcdef0123456789abcde"},
        {"<f><self path=\"l\" size=\"1\"/></f>", "Invalid hash: "},
        {"<f><normal path=\"a\" size=\"1\" hash=\"0123456789abcdef0123456789abcdeg\"/></f>",
         "Invalid hash: 0123456789abcdef0123456789abcdeg"},
        {"<f><normal path=\"a\" size=\"1\" hash=\"abc\"/></f>", "Invalid hash: abc"},
        {"<f>" + Entry("normal", "a", " timestamp=\"xyz\"") + "</f>",
         "'0xxyz' is not a valid integer value"},
        {"<f>" + Entry("normal", "a", " timestamp=\"11112222333344445\"") + "</f>",
         "'0x11112222333344445' is not a valid integer value"},
    };
    for (const Case& c : cases) {
        try {
            Parse(c.body);
            // Reached only when Parse does not throw.
            ADD_FAILURE() << "accepted: " << c.body;
        } catch (const Exception& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// A large list is read on several threads; what it gives must not depend on that: the first
// of colliding entries stays, and a fault is reported for the first faulty entry in document
// order, whatever its kind.
TEST(ManifestTest, ALargeListReadsAsItWouldOneEntryAfterAnother) {
    // Path k is d(k%50)\f(k%3000); since 3000 is a multiple of 50, entry k+3000 repeats entry k.
    // replaced swaps in custom element text at given indexes.
    auto body = [](std::map<int, std::string> replaced) {
        std::string text = "<f>";
        for (int k = 0; k < 6000; ++k) {
            auto it = replaced.find(k);
            text += it != replaced.end() ? it->second
                                         : Entry("normal", "d" + std::to_string(k % 50) + "\\f" +
                                                               std::to_string(k % 3000));
        }
        return text + "</f>";
    };
    {
        // Entry 4500 is a case variant of entry 1507 (1507 % 50 is 7) that adds once; the earlier
        // plain entry must win, so once stays false.
        Parsed p = Parse(body({{4500, Entry("normal", "D7\\F1507", " once=\"1\"")}}));
        ASSERT_TRUE(p.accepted);
        EXPECT_EQ(p.set.size(), 3000u);  // entries 3000-5999 repeat 0-2999
        auto it = p.set.find(File(false, false, u"d7\\f1507", kHashA, 0, 0));
        ASSERT_NE(it, p.set.end());
        EXPECT_EQ(it->path, u"d7\\f1507");
        EXPECT_FALSE(it->once);
    }
    const std::string badPath = Entry("normal", "..\\x");
    const std::string badHash = "<normal path=\"h\" size=\"1\" hash=\"abc\"/>";
    {
        MessageBoxRecorder boxes;
        // The path fault comes first in the document, so it is reported as a box and the later
        // hash fault never throws.
        EXPECT_FALSE(Parse(body({{1200, badPath}, {4800, badHash}})).accepted);
        ASSERT_EQ(boxes.boxes().size(), 1u);
        EXPECT_THAT(boxes.boxes()[0].text, ::testing::HasSubstr("Refused path \"..\\x\""));
    }
    {
        MessageBoxRecorder boxes;
        EXPECT_THROW(
            {
                try {
                    // With the order swapped, the hash fault comes first: it throws, and the later
                    // path fault shows no box.
                    Parse(body({{1200, badHash}, {4800, badPath}}));
                } catch (const Exception& e) {
                    EXPECT_STREQ(e.what(), "Invalid hash: abc");
                    throw;
                }
            },
            Exception);
        EXPECT_TRUE(boxes.boxes().empty());
    }
}

// Exactly 32 hex digits are needed: empty, one digit, 33 digits and a leading space all throw.
TEST(ParseHashTest, DecodesExactly32HexDigitsInEitherCase) {
    File f;
    ParseHash(f, "000102030405060708090A0B0c0D0e0F");
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(f.hash[i], i);
    }
    for (const char* bad :
         {"", "0", "000102030405060708090a0b0c0d0e0f0", " 00102030405060708090a0b0c0d0e0f"}) {
        EXPECT_THROW(ParseHash(f, bad), Exception) << bad;
    }
}

// "apple" before "Banana" shows case is ignored: in plain code-unit order 'B' would come before
// 'a'.
TEST(PathOrderTest, IgnoresCaseAndPutsTheEmptyPathFirst) {
    auto file = [](const char16_t* p) {
        File f;
        f.path = p;
        return f;
    };
    EXPECT_TRUE(pathLess(file(u""), file(u"a")));
    EXPECT_FALSE(pathLess(file(u"a"), file(u"")));
    EXPECT_FALSE(pathLess(file(u""), file(u"")));
    EXPECT_FALSE(pathLess(file(u"System\\a"), file(u"system\\A")));
    EXPECT_FALSE(pathLess(file(u"system\\A"), file(u"System\\a")));
    EXPECT_TRUE(pathLess(file(u"apple"), file(u"Banana")));
    EXPECT_TRUE(pathLess(file(u"a"), file(u"B")));
}

// A 5000-character text is cut so the round trip gives kUtf8BufferBytes - 1 bytes, with a single
// "Warning" box; a short text with a two-byte character round trips unchanged and adds no box.
TEST(ConversionTest, TooLongTextsAreCutAfterAWarning) {
    MessageBoxRecorder boxes;
    std::string longText(5000, 'x');
    EXPECT_EQ(WideToUtf8(Utf8ToWide(longText)).size(), kUtf8BufferBytes - 1);
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].caption, "Warning");
    EXPECT_EQ(boxes.boxes()[0].text.substr(0, 11), "Too long: \"");
    EXPECT_EQ(WideToUtf8(Utf8ToWide("short \xc3\xa9")), "short \xc3\xa9");
    EXPECT_EQ(boxes.boxes().size(), 1u);
}

}  // namespace
