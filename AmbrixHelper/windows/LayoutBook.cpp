#include "AmbrixHelper/windows/LayoutBook.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string_view>

namespace ambrix {
namespace {

// A move of 0.2 % of the area or more counts as a new place. The fractions come from separate
// divisions, so an exact 0.2 % move can come out a hair short; that rounding is allowed for.
constexpr double sameFrameTolerance = 0.002 - 1e-9;

bool sameFrame(const RelativeFrame& a, const RelativeFrame& b) {
  return std::abs(a.x - b.x) < sameFrameTolerance && std::abs(a.y - b.y) < sameFrameTolerance &&
         std::abs(a.width - b.width) < sameFrameTolerance && std::abs(a.height - b.height) < sameFrameTolerance;
}

// Compares names as the user would sort them: by the locale's collation, ignoring case
// (secondary strength keeps accents apart, as a case-insensitive comparison does). The POSIX
// locale ("C") states no language and its collation orders by code point, upper case first,
// so it falls back to the language-neutral root order.
class NameOrder {
 public:
  NameOrder() {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
    collator_.reset(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status)) collator_.reset();
    if (collator_) collator_->setStrength(icu::Collator::SECONDARY);
  }

  bool less(const std::string& a, const std::string& b) const {
    if (!collator_) return a < b;
    UErrorCode status = U_ZERO_ERROR;
    auto order = collator_->compare(icu::UnicodeString::fromUTF8(a), icu::UnicodeString::fromUTF8(b), status);
    if (U_FAILURE(status)) return a < b;
    return order == UCOL_LESS;
  }

 private:
  std::unique_ptr<icu::Collator> collator_;
};

}  // namespace

bool LayoutBook::remember(RememberedLayout entry) {
  auto found = std::find_if(entries.begin(), entries.end(), [&](const RememberedLayout& known) {
    return known.bundleID == entry.bundleID && known.shape == entry.shape;
  });
  if (found == entries.end()) {
    entries.push_back(std::move(entry));
    return true;
  }
  if (sameFrame(found->frame, entry.frame) && found->appName == entry.appName) return false;
  *found = std::move(entry);
  return true;
}

std::optional<RememberedLayout> LayoutBook::lookup(std::string_view bundleID, const DisplayShape& shape) const {
  const RememberedLayout* best = nullptr;
  double bestDistance = 0;
  const double wanted = shape.aspectRatio();
  for (const auto& entry : entries) {
    if (entry.bundleID != bundleID) continue;
    if (entry.shape == shape) return entry;
    if (entry.shape.isLandscape() != shape.isLandscape()) continue;
    double distance = std::abs(entry.shape.aspectRatio() - wanted);
    if (best == nullptr || distance < bestDistance) best = &entry, bestDistance = distance;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

bool LayoutBook::forget(std::string_view bundleID) {
  auto before = entries.size();
  std::erase_if(entries, [&](const RememberedLayout& entry) { return entry.bundleID == bundleID; });
  return entries.size() != before;
}

std::vector<RememberedApp> LayoutBook::summaries() const {
  std::map<std::string, const RememberedLayout*> latest;
  for (const auto& entry : entries) {
    auto [at, inserted] = latest.try_emplace(entry.bundleID, &entry);
    if (!inserted && entry.updated >= at->second->updated) at->second = &entry;
  }
  std::vector<RememberedApp> apps;
  apps.reserve(latest.size());
  for (const auto& [bundleID, entry] : latest) apps.push_back({bundleID, entry->appName});
  NameOrder order;
  std::stable_sort(apps.begin(), apps.end(),
                   [&](const RememberedApp& a, const RememberedApp& b) { return order.less(a.appName, b.appName); });
  return apps;
}

}  // namespace ambrix
