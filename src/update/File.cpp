#include "update/File.h"

#include <unicode/coll.h>
#include <unicode/locid.h>

#include <cstdlib>
#include <memory>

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
    UCollationResult order = PathCollator().compare(
        a.path.data(), static_cast<int32_t>(a.path.size()), b.path.data(),
        static_cast<int32_t>(b.path.size()), status);
    return order == UCOL_LESS;
}
