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

const char* accessibilityName(KeychainAccessibility accessible) {
  switch (accessible) {
    case KeychainAccessibility::afterFirstUnlockThisDeviceOnly: return "afterFirstUnlockThisDeviceOnly";
    case KeychainAccessibility::whenUnlocked: return "whenUnlocked";
  }
  return "afterFirstUnlockThisDeviceOnly";
}

std::optional<KeychainAccessibility> accessibilityNamed(const std::string& name) {
  if (name == "afterFirstUnlockThisDeviceOnly") return KeychainAccessibility::afterFirstUnlockThisDeviceOnly;
  if (name == "whenUnlocked") return KeychainAccessibility::whenUnlocked;
  return std::nullopt;
}

bool matches(const KeychainItem& item, const std::string& service, const std::string& account) {
  return item.service == service && item.account == account;
}

// One item of the file, or none when any field is missing or of the wrong kind.
std::optional<KeychainItem> itemFrom(const json& object) {
  if (!object.is_object()) return std::nullopt;
  for (const char* key : {"service", "account", "label", "accessible", "data"})
    if (!object.contains(key) || !object[key].is_string()) return std::nullopt;
  auto data = Base64::decode(object["data"].get<std::string>());
  auto accessible = accessibilityNamed(object["accessible"].get<std::string>());
  if (!data || !accessible) return std::nullopt;
  return KeychainItem{object["service"].get<std::string>(), object["account"].get<std::string>(),
                      std::move(*data), object["label"].get<std::string>(), *accessible};
}

}  // namespace

FileKeychain::FileKeychain(std::filesystem::path folder)
    : folder_(std::move(folder)), path_(folder_ / fileName) {}

std::vector<KeychainItem> FileKeychain::readItems() const {
  auto text = readFile(path_);
  if (!text) return {};
  json document = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object() || !document.contains("items") || !document["items"].is_array()) return {};
  std::vector<KeychainItem> items;
  for (const auto& entry : document["items"]) {
    auto item = itemFrom(entry);
    if (!item) return {};
    items.push_back(std::move(*item));
  }
  return items;
}

int FileKeychain::writeItems(const std::vector<KeychainItem>& items) const {
  json list = json::array();
  for (const auto& item : items)
    list.push_back({{"service", item.service},
                    {"account", item.account},
                    {"label", item.label},
                    {"accessible", accessibilityName(item.accessible)},
                    {"data", Base64::encode(item.data)}});
  try {
    createPrivateFolder(folder_);
    writeFileAtomically(path_, json{{"items", std::move(list)}}.dump(2) + "\n", 0600);
  } catch (const std::system_error&) {
    return KeychainStatus::io;
  }
  return KeychainStatus::success;
}

KeychainLookup FileKeychain::copyData(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  for (auto& item : readItems())
    if (matches(item, service, account)) return {KeychainStatus::success, std::move(item.data)};
  return {KeychainStatus::itemNotFound, std::nullopt};
}

int FileKeychain::deleteItems(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  auto items = readItems();
  auto removed = std::remove_if(items.begin(), items.end(),
                                [&](const KeychainItem& item) { return matches(item, service, account); });
  if (removed == items.end()) return KeychainStatus::itemNotFound;
  items.erase(removed, items.end());
  return writeItems(items);
}

int FileKeychain::add(const KeychainItem& item) {
  std::lock_guard lock(mutex_);
  if (item.service.empty() || item.account.empty()) return KeychainStatus::param;
  auto items = readItems();
  if (std::any_of(items.begin(), items.end(),
                  [&](const KeychainItem& known) { return matches(known, item.service, item.account); }))
    return KeychainStatus::duplicateItem;
  items.push_back(item);
  return writeItems(items);
}

}  // namespace ambrix
