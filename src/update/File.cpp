#include "update/File.h"

#include <unicode/coll.h>
#include <unicode/locid.h>

#include <cstdlib>
#include <memory>

#include "platform/Text.h"
#include "update/FileUtils.h"

File::File(bool critical, bool once, std::u16string path, std::string_view hashText, int64_t size,
           double timestamp)
    : critical(critical), once(once), path(std::move(path)), size(size), timestamp(timestamp) {
    ParseHash(*this, hashText.substr(0, 32));
}

namespace {

// The collator of the user's locale at secondary strength, which ignores case only. Under the
// C/POSIX locale ICU's default orders by code point and keeps case apart, so the root
// collator stands in there.
std::unique_ptr<icu::Collator> MakePathCollator() {
    icu::Locale locale = icu::Locale::getDefault();
    std::string name = locale.getName();
    if (name.empty() || name == "c" || name == "C" || name == "en_US_POSIX" ||
        std::string(locale.getLanguage()).empty()) {
        locale = icu::Locale::getRoot();
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status) || !collator) {
        status = U_ZERO_ERROR;
        collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    collator->setStrength(icu::Collator::SECONDARY);
    return collator;
}

const icu::Collator& PathCollator() {
    static const std::unique_ptr<icu::Collator> collator = MakePathCollator();
    return *collator;
}

}  // namespace

bool pathLess(const File& a, const File& b) {
    if (a.path == b.path) {
        return false;
    }
    if (a.path.empty()) {
        return true;
    }
    if (b.path.empty()) {
        return false;
    }
    UErrorCode status = U_ZERO_ERROR;
    UCollationResult order =
        PathCollator().compare(a.path.data(), static_cast<int32_t>(a.path.size()), b.path.data(),
                               static_cast<int32_t>(b.path.size()), status);
    return order == UCOL_LESS;
}

namespace {

// A key that is equal for two paths exactly when pathLess holds neither way: the empty path
// is equal only to itself, any other path is keyed by its collation sort key.
std::string OrderKey(std::u16string_view path) {
    if (path.empty()) {
        return std::string();
    }
    std::string key(1, 'k');
    uint8_t buffer[512];
    const auto length = static_cast<int32_t>(path.size());
    int32_t needed = PathCollator().getSortKey(path.data(), length, buffer, sizeof(buffer));
    if (needed <= static_cast<int32_t>(sizeof(buffer))) {
        key.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(needed));
        return key;
    }
    std::string large(static_cast<size_t>(needed), '\0');
    PathCollator().getSortKey(path.data(), length, reinterpret_cast<uint8_t*>(large.data()),
                              needed);
    return key + large;
}

}  // namespace

std::u16string EntryNames::LocalFileKey(std::u16string_view path) {
    std::u16string key;
    key.reserve(path.size());
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != u'\\' && path[i] != u'/') {
            continue;
        }
        std::u16string_view part = path.substr(start, i - start);
        start = i + 1;
        if (part.empty() || part == u".") {
            continue;  // "a\.\b" and "a\\b" name the file "a\b" names
        }
        if (!key.empty()) {
            key += u'/';
        }
        key += part;
    }
    // Folded as a whole: folding maps each character on its own and leaves "/" alone.
    return FoldCaseSimple(key);
}

EntryNames::Keys EntryNames::KeysOf(std::u16string_view path) {
    // The collator's const calls may run on several threads at once.
    return Keys{OrderKey(path), LocalFileKey(path)};
}

std::optional<std::u16string> EntryNames::Add(std::u16string_view path, Keys keys) {
    if (auto it = byOrder_.find(keys.order); it != byOrder_.end()) {
        return paths_[it->second];
    }
    if (auto it = byFile_.find(keys.file); it != byFile_.end()) {
        return paths_[it->second];
    }
    const size_t index = paths_.size();
    paths_.emplace_back(path);
    // A key in an unordered_map stays where it is until its element is erased.
    keys_.push_back(&byOrder_.emplace(std::move(keys.order), index).first->first);
    byFile_.emplace(std::move(keys.file), index);
    return std::nullopt;
}

void EntryNames::Reserve(size_t count) {
    paths_.reserve(count);
    keys_.reserve(count);
    byOrder_.reserve(count);
    byFile_.reserve(count);
}
