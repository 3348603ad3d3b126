#pragma once
// The system log. Every line the helper writes begins "Ambrix Helper: "; callers pass the whole
// line. A key is only ever written as its description ("PairingKey(" + check code + ")").

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ambrix {

class SystemLog {
 public:
  virtual ~SystemLog() = default;
  // Safe to call from any thread.
  virtual void write(std::string_view line) = 0;
};

// Keeps every line in memory, for the simulated Mac and for tests.
class RecordingLog final : public SystemLog {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(std::string_view line) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l == line) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace ambrix
