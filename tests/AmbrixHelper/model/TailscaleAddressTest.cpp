#include "AmbrixHelper/model/TailscaleAddress.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ambrix {
namespace {

struct Interface {
  std::string address;  // empty: an entry without an address
  bool up = true;
  int family = AF_INET;
};

// Builds a linked interface list the way getifaddrs lays it out.
class InterfaceList {
 public:
  explicit InterfaceList(const std::vector<Interface>& interfaces) {
    // Sized once, before any pointer is taken: ifa_next points into this vector, and growing it
    // later would leave those links dangling.
    entries_.resize(interfaces.size());
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
      ifaddrs& entry = entries_[i];
      entry = {};
      entry.ifa_name = const_cast<char*>("if");
      entry.ifa_flags = interfaces[i].up ? IFF_UP : 0;
      // Without an address ifa_addr stays null, which getifaddrs also allows, so the lookup has to
      // check it before reading the family.
      if (!interfaces[i].address.empty()) {
        sockaddr_in& inet = addresses_.emplace_back();
        inet = {};
        // Only the family changes; the bytes are IPv4 either way. The AF_INET6 case thus carries
        // an in-range address that nothing but the family check can reject.
        inet.sin_family = static_cast<sa_family_t>(interfaces[i].family);
        inet_pton(AF_INET, interfaces[i].address.c_str(), &inet.sin_addr);
        entry.ifa_addr = reinterpret_cast<sockaddr*>(&inet);
      }
      entry.ifa_next = i + 1 < interfaces.size() ? &entries_[i + 1] : nullptr;
    }
  }
  const ifaddrs* head() const { return entries_.empty() ? nullptr : &entries_.front(); }

 private:
  std::vector<ifaddrs> entries_;
  std::deque<sockaddr_in> addresses_;  // stable addresses for ifa_addr
};

struct Case {
  const char* name;
  std::vector<Interface> interfaces;
  std::optional<std::string> expected;
};

TEST(TailscaleAddressTest, PicksTheFirstUpIPv4AddressInTheRange) {
  const std::vector<Case> cases = {
      {"lowest in range", {{"100.64.0.1"}}, "100.64.0.1"},
      {"highest in range", {{"100.127.255.254"}}, "100.127.255.254"},
      {"just above the range", {{"100.128.0.1"}}, std::nullopt},
      {"just below the range", {{"100.63.255.255"}}, std::nullopt},
      {"interface down", {{"100.101.102.103", false}}, std::nullopt},
      {"not IPv4", {{"100.101.102.103", true, AF_INET6}}, std::nullopt},
      {"entry without address", {{""}, {"100.101.102.103"}}, "100.101.102.103"},
      {"loopback and LAN skipped", {{"127.0.0.1"}, {"192.168.1.4"}, {"100.90.1.2"}}, "100.90.1.2"},
      {"first of two wins", {{"100.100.1.1"}, {"100.64.9.9"}}, "100.100.1.1"},
      {"empty list", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    InterfaceList list(c.interfaces);
    EXPECT_EQ(tailscaleAddressIn(list.head()), c.expected) << c.name;
  }
}

// A source that hands out a prepared list, or fails like getifaddrs.
InterfaceSource sourceOf(const InterfaceList* list) {
  // Captures the pointer, not the list, so the list must outlive the source. On failure read is
  // not called at all, unlike an empty list, where it gets null.
  return [list](const std::function<void(const ifaddrs*)>& read) {
    if (list == nullptr) return false;
    read(list->head());
    return true;
  };
}

TEST(TailscaleAddressTest, TheLookupReadsTheListItIsGiven) {
  const InterfaceList withTailscale({{"127.0.0.1"}, {"192.168.1.4"}, {"100.101.102.103"}});
  const InterfaceList without({{"127.0.0.1"}, {"192.168.1.4"}, {"100.128.0.1"}});
  const InterfaceList empty({});
  EXPECT_EQ(findTailscaleAddress(sourceOf(&withTailscale)), "100.101.102.103");
  EXPECT_EQ(findTailscaleAddress(sourceOf(&without)), std::nullopt);
  EXPECT_EQ(findTailscaleAddress(sourceOf(&empty)), std::nullopt);
  EXPECT_EQ(findTailscaleAddress(sourceOf(nullptr)), std::nullopt);  // the list cannot be read
}

TEST(TailscaleAddressTest, TheSystemListIsReadAndHasTheLoopbackInterface) {
  // Every network namespace has "lo", up or down; the program's lookup reads the same list.
  bool sawLoopback = false;
  // The callback writes to a local, so this relies on the list being read before the call returns.
  ASSERT_TRUE(systemInterfaces()([&](const ifaddrs* list) {
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
      if (entry->ifa_name != nullptr && std::string(entry->ifa_name) == "lo") sawLoopback = true;
  }));
  EXPECT_TRUE(sawLoopback);
}

}  // namespace
}  // namespace ambrix
