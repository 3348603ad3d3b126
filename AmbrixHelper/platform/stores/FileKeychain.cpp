/*
 * Stores keychain items as a JSON list in one file, with their data in Base64. Nothing is cached:
 * each lookup, deletion or addition reads the file again through `readItems`, and a change goes
 * back as a whole list through `writeItems`. The public methods that touch the file or `problem_`
 * take `mutex_`, while the private helpers expect it to be held already. The mutex is not
 * recursive, so a locked method must not call another public one that locks. The status from
 * `readItems` decides how each caller goes on, above all the difference between a refused file and
 * an unreadable one.
 */
#include "AmbrixHelper/platform/stores/FileKeychain.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

#include "common/PrivateFolder.hpp"
#include "common/AtomicFile.hpp"
#include "common/Base64.hpp"

namespace ambrix {
namespace {

using nlohmann::json;

// These names are written to the file and must match `accessibilityNamed`; renaming one makes
// existing files that contain it fail to decode.
const char* accessibilityName(KeychainAccessibility accessible) {
  switch (accessible) {
    case KeychainAccessibility::afterFirstUnlockThisDeviceOnly: return "afterFirstUnlockThisDeviceOnly";
    case KeychainAccessibility::whenUnlocked: return "whenUnlocked";
  }
  return "afterFirstUnlockThisDeviceOnly";
}

// An unknown name gives none and not a default, which makes `itemFrom` reject the entry.
std::optional<KeychainAccessibility> accessibilityNamed(const std::string& name) {
  if (name == "afterFirstUnlockThisDeviceOnly") return KeychainAccessibility::afterFirstUnlockThisDeviceOnly;
  if (name == "whenUnlocked") return KeychainAccessibility::whenUnlocked;
  return std::nullopt;
}

// Service and account together identify an item; label and accessibility play no part, so `add`
// treats two items that differ just in those as duplicates.
bool matches(const KeychainItem& item, const std::string& service, const std::string& account) {
  return item.service == service && item.account == account;
}

// One item of the file, or none when any field is missing or of the wrong kind.
std::optional<KeychainItem> itemFrom(const json& object) {
  if (!object.is_object()) return std::nullopt;
  // Checking presence and type first means that the `get` calls below cannot throw on a
  // hand-edited or damaged file.
  for (const char* key : {"service", "account", "label", "accessible", "data"})
    if (!object.contains(key) || !object[key].is_string()) return std::nullopt;
  auto data = Base64::decode(object["data"].get<std::string>());
  auto accessible = accessibilityNamed(object["accessible"].get<std::string>());
  if (!data || !accessible) return std::nullopt;
  return KeychainItem{object["service"].get<std::string>(), object["account"].get<std::string>(),
                      std::move(*data), object["label"].get<std::string>(), *accessible};
}

}  // namespace

// `path_` is built from the member `folder_`, since the parameter has been moved from by then.
// This relies on `folder_` being declared before `path_` in the class.
FileKeychain::FileKeychain(std::filesystem::path folder, std::shared_ptr<SystemLog> log)
    : folder_(std::move(folder)), path_(folder_ / fileName), log_(std::move(log)) {}

void FileKeychain::note(const std::string& line) const {
  if (log_) log_->write(line);
}

// Records the text for `problem()` and hands the status back, so a caller can do both in one
// return statement. An empty text clears the earlier one.
int FileKeychain::failed(int status, std::string problem) {
  problem_ = std::move(problem);
  return status;
}

// Turns the outcome of the file read into a status and a list of items; the list is empty unless
// the status is success. Call with `mutex_` held, as it can change `problem_`.
FileKeychain::Contents FileKeychain::readItems() {
  removeLeftoverTemporaries(path_);
  FileRead read = readFileChecked(path_, ReadRules{.secret = true});
  const std::string named = "the key file " + path_.string() + " ";
  switch (read.outcome) {
    case FileRead::Outcome::missing: return {KeychainStatus::itemNotFound, {}};
    case FileRead::Outcome::refused: return {failed(KeychainStatus::refused, named + read.reason), {}};
    case FileRead::Outcome::failed: return {failed(KeychainStatus::io, named + read.reason), {}};
    case FileRead::Outcome::read: break;
  }
  // The file's contents are still used after this; the line tells the user that the key may
  // already have been copied.
  if (read.tightened)
    note("Ambrix Helper: " + named +
         "could be read by other users; it is now readable by you only. Reset the pairing if someone "
         "else may have copied the key.");

  const Contents damaged{failed(KeychainStatus::io, named + "does not decode"), {}};
  // With exceptions off, a syntax error gives a discarded value, which is not an object, so broken
  // JSON leaves by the same return as a wrong structure.
  json document = json::parse(read.bytes, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object() || !document.contains("items") || !document["items"].is_array()) return damaged;
  Contents contents{KeychainStatus::success, {}};
  for (const auto& entry : document["items"]) {
    auto item = itemFrom(entry);
    // One bad entry rejects the whole file, and the items decoded before it are dropped with it,
    // so callers never work on a partial list.
    if (!item) return damaged;
    contents.items.push_back(std::move(*item));
  }
  return contents;
}

// Replaces the file with exactly these items, so callers must pass the complete list and not just
// the change. Call with `mutex_` held.
int FileKeychain::writeItems(const std::vector<KeychainItem>& items) {
  json list = json::array();
  for (const auto& item : items)
    list.push_back({{"service", item.service},
                    {"account", item.account},
                    {"label", item.label},
                    {"accessible", accessibilityName(item.accessible)},
                    {"data", Base64::encode(item.data)}});
  try {
    // The folder has to exist before the file can be written into it; on the first `add` there may
    // be none.
    createPrivateFolder(folder_);
    writeFileAtomically(path_, json{{"items", std::move(list)}}.dump(2) + "\n", 0600);
  } catch (const std::system_error& error) {
    // System errors from either step become a status here, so a full disk reaches the caller of
    // `add` or `deleteItems` as io with the reason in `problem_`.
    return failed(KeychainStatus::io, error.what());
  }
  return KeychainStatus::success;
}

KeychainLookup FileKeychain::copyData(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  Contents contents = readItems();
  if (contents.status != KeychainStatus::success) return {contents.status, std::nullopt};
  // The data can be moved out because `contents` is a local copy that was read for this call.
  for (auto& item : contents.items)
    if (matches(item, service, account)) return {KeychainStatus::success, std::move(item.data)};
  return {KeychainStatus::itemNotFound, std::nullopt};
}

int FileKeychain::deleteItems(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  Contents contents = readItems();
  // Nothing can be found in a file that cannot be read; the next add replaces it.
  if (contents.status == KeychainStatus::io) return KeychainStatus::itemNotFound;
  // Passes on itemNotFound when there is no file, and refused when the file must not be touched.
  if (contents.status != KeychainStatus::success) return contents.status;
  auto& items = contents.items;
  auto removed = std::remove_if(items.begin(), items.end(),
                                [&](const KeychainItem& item) { return matches(item, service, account); });
  // Returns before `writeItems`, so a deletion that matches nothing leaves the file as it is.
  if (removed == items.end()) return KeychainStatus::itemNotFound;
  items.erase(removed, items.end());
  return writeItems(items);
}

int FileKeychain::add(const KeychainItem& item) {
  std::lock_guard lock(mutex_);
  // Checked before the file is read, so an item without a service or account cannot cause a
  // damaged file to be replaced.
  if (item.service.empty() || item.account.empty()) return failed(KeychainStatus::param, {});
  Contents contents = readItems();
  if (contents.status == KeychainStatus::refused) return contents.status;
  if (contents.status == KeychainStatus::io)
    note("Ambrix Helper: " + problem_ + "; it is replaced by one that holds only the new item, so a "
         "pairing key it held is lost and devices must pair again.");
  // After a missing or undecodable file this list is empty, so the duplicate check finds nothing
  // and the new file holds just the new item.
  auto& items = contents.items;
  if (std::any_of(items.begin(), items.end(),
                  [&](const KeychainItem& known) { return matches(known, item.service, item.account); }))
    return failed(KeychainStatus::duplicateItem, {});
  items.push_back(item);
  return writeItems(items);
}

// Returns a copy, made under the lock, because another thread's call may replace the text at the
// same time.
std::string FileKeychain::problem() const {
  std::lock_guard lock(mutex_);
  return problem_;
}

std::optional<std::string> FileKeychain::refusal() {
  std::lock_guard lock(mutex_);
  // A missing or undecodable file also gives none, since `add` can still create or replace it. The
  // text below comes straight from `problem_`, which this read has just set; calling `problem()`
  // here would lock the mutex a second time.
  if (readItems().status != KeychainStatus::refused) return std::nullopt;
  return problem_ + "; it is not used. Make it a file of your own that only you can write (or remove it "
                    "and pair again), then start Ambrix Helper again.";
}

}  // namespace ambrix
