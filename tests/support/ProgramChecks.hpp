#pragma once
// What the end-to-end tests of the programs ask from outside: where the programs are, whether a
// port on 127.0.0.1 takes connections, a file's text and a program's JSON output.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ambrix::testing {

inline const std::string helperProgram = AMBRIX_BINARY_DIR "/bin/ambrix-helper";
inline const std::string ambrixProgram = AMBRIX_BINARY_DIR "/bin/ambrix";

inline bool acceptsConnections(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The whole file; empty when it cannot be read.
inline std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The JSON a program printed; a test failure (and null) when it is not JSON.
inline nlohmann::json parsed(const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    ADD_FAILURE() << "not JSON: " << text << " (" << error.what() << ")";
    return nlohmann::json();
  }
}

}  // namespace ambrix::testing
