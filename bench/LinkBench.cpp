// The control link over TLS on loopback: the real server and client against a minimal blocking
// OpenSSL pair that speaks the same TLS 1.2 PSK suite and echoes the same frames. The pair is
// the floor: each figure of ours is also reported as a ratio to its figure.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "link/control/AmbrixLinkClient.hpp"
#include "link/control/AmbrixLinkServer.hpp"
#include "link/pairing/PairingKey.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The frame a device sends for ping with id 7, and the size of every frame the floor echoes.
const std::string pingFrame = std::string("\0\0\0\x1c", 4) + R"({"v":1,"id":7,"type":"ping"})";

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  return samples[index];
}

// Figures of the floor, kept for the ratios of the benchmarks that run after it.
std::map<std::string, double>& floorFigures() {
  static std::map<std::string, double> figures;
  return figures;
}

void reportRatio(benchmark::State& state, const std::string& name, double ours) {
  const auto found = floorFigures().find(name);
  if (found != floorFigures().end() && found->second > 0) {
    state.counters[name + "_vs_openssl"] = ours / found->second;
  }
}

// The bytes the allocator has handed out and not had back, in every arena.
long heapBytes() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long>(info.uordblks + info.hblkhd);
}

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// The CPU time one thread of this process has run, in microseconds (the scheduler's own count).
double threadCpuMicros(int tid) {
  std::ifstream schedstat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  double nanoseconds = 0;
  schedstat >> nanoseconds;
  return nanoseconds / 1000.0;
}

// The CPU time all threads of this process have run, in microseconds.
double processCpuMicros() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

int currentThreadId() { return static_cast<int>(::gettid()); }

// The ids of this process's threads.
std::vector<int> threadIds() {
  std::vector<int> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.push_back(std::stoi(entry.path().filename().string()));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The threads started since `before` was taken.
std::vector<int> threadsSince(const std::vector<int>& before) {
  std::vector<int> added;
  for (int id : threadIds()) {
    if (!std::binary_search(before.begin(), before.end(), id)) added.push_back(id);
  }
  return added;
}

double threadsCpuMicros(const std::vector<int>& threads) {
  double sum = 0;
  for (int thread : threads) sum += threadCpuMicros(thread);
  return sum;
}

// ---- The floor: blocking OpenSSL, thread per connection ----

struct FloorKey {
  ambrix::PairingKey key;
  std::array<std::uint8_t, 32> psk;
  std::string identity;
};

FloorKey floorKey() {
  // OpenSSL hands TLS 1.2 identities around as C strings; a key whose identity starts with a
  // zero byte would have an empty one, so pick one that does not.
  for (;;) {
    const auto key = ambrix::PairingKey::generate();
    const auto identity = ambrix::pskIdentity(key);
    if (identity.front() == 0) continue;
    return {key, ambrix::preSharedKey(key), std::string(identity.begin(), identity.end())};
  }
}

const FloorKey& theFloorKey() {
  static const FloorKey key = floorKey();
  return key;
}

unsigned int floorClientPsk(SSL*, const char*, char* identity, unsigned int maxIdentity,
                            unsigned char* psk, unsigned int maxPsk) {
  const auto& key = theFloorKey();
  if (key.identity.size() + 1 > maxIdentity || key.psk.size() > maxPsk) return 0;
  std::memcpy(identity, key.identity.c_str(), key.identity.size() + 1);
  std::memcpy(psk, key.psk.data(), key.psk.size());
  return static_cast<unsigned int>(key.psk.size());
}

unsigned int floorServerPsk(SSL*, const char* identity, unsigned char* psk, unsigned int maxPsk) {
  const auto& key = theFloorKey();
  if (identity == nullptr || key.identity != identity || key.psk.size() > maxPsk) return 0;
  std::memcpy(psk, key.psk.data(), key.psk.size());
  return static_cast<unsigned int>(key.psk.size());
}

SSL_CTX* floorContext(bool server) {
  SSL_CTX* context = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(context, "ECDHE-PSK-CHACHA20-POLY1305");
  SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  if (server) {
    SSL_CTX_set_psk_server_callback(context, floorServerPsk);
  } else {
    SSL_CTX_set_psk_client_callback(context, floorClientPsk);
  }
  return context;
}

bool readFully(SSL* ssl, char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const int n = SSL_read(ssl, data + done, static_cast<int>(size - done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool readFrame(SSL* ssl, std::string& frame) {
  char header[4];
  if (!readFully(ssl, header, 4)) return false;
  const std::uint32_t length = (std::uint32_t(std::uint8_t(header[0])) << 24) |
                               (std::uint32_t(std::uint8_t(header[1])) << 16) |
                               (std::uint32_t(std::uint8_t(header[2])) << 8) |
                               std::uint32_t(std::uint8_t(header[3]));
  frame.assign(header, 4);
  frame.resize(4 + length);
  return readFully(ssl, frame.data() + 4, length);
}

bool writeFrame(SSL* ssl, const std::string& frame) {
  return SSL_write(ssl, frame.data(), static_cast<int>(frame.size())) ==
         static_cast<int>(frame.size());
}

void setNoDelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Echoes every frame back on each connection, one thread per connection; or, for handshake
// counting, finishes each connection's handshake on the accepting thread and drops it.
class FloorServer {
 public:
  // pong: answers each request frame with a pong of the same id, as the helper answers a ping.
  enum class Mode { echo, pong, handshakeOnly };

  explicit FloorServer(Mode mode) : mode_(mode), context_(floorContext(true)) {
    // OpenSSL's socket BIO writes with write(2): a thread answering a client's plain close with
    // an alert would otherwise kill the process with SIGPIPE. (Any Asio io_context ignores it
    // too, so the link's side of the benchmark runs the same way.)
    std::signal(SIGPIPE, SIG_IGN);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 1024) != 0) {
      throw std::runtime_error("floor server cannot listen");
    }
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~FloorServer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& worker : workers_) worker.join();
    SSL_CTX_free(context_);
  }

  std::uint16_t port() const { return port_; }
  // The thread that accepts (and, for handshake counting, runs every handshake).
  int acceptorThread() const {
    while (acceptorTid_.load() == 0) std::this_thread::yield();
    return acceptorTid_.load();
  }

 private:
  void acceptLoop() {
    acceptorTid_.store(currentThreadId());
    while (!stopping_) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      setNoDelay(fd);
      if (mode_ == Mode::handshakeOnly) {
        SSL* ssl = SSL_new(context_);
        SSL_set_fd(ssl, fd);
        SSL_accept(ssl);
        SSL_free(ssl);
        close(fd);
        continue;
      }
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { echo(fd); });
    }
  }

  void echo(int fd) {
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string frame;
      while (readFrame(ssl, frame) && writeFrame(ssl, mode_ == Mode::pong ? pongFor(frame) : frame)) {
      }
    }
    SSL_free(ssl);
    std::lock_guard lock(mutex_);
    open_.erase(std::find(open_.begin(), open_.end(), fd));
    close(fd);
  }

  static std::string pongFor(const std::string& frame) {
    const auto at = frame.find("\"id\":");
    const auto end = at == std::string::npos ? at : frame.find_first_not_of("0123456789", at + 5);
    const std::string id = end == std::string::npos ? "0" : frame.substr(at + 5, end - at - 5);
    const std::string body = R"({"v":1,"id":)" + id + R"(,"type":"pong"})";
    std::string out(4, '\0');
    out[2] = static_cast<char>(body.size() >> 8);
    out[3] = static_cast<char>(body.size() & 0xFF);
    return out + body;
  }

  Mode mode_;
  SSL_CTX* context_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> acceptorTid_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

class FloorClient {
 public:
  FloorClient(SSL_CTX* context, std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd_);
      throw std::runtime_error("floor client cannot connect");
    }
    setNoDelay(fd_);
    ssl_ = SSL_new(context);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) {
      SSL_free(ssl_);
      close(fd_);
      throw std::runtime_error("floor handshake failed");
    }
  }
  FloorClient(const FloorClient&) = delete;
  FloorClient& operator=(const FloorClient&) = delete;
  ~FloorClient() {
    SSL_free(ssl_);
    close(fd_);
  }

  bool send(const std::string& frame) { return writeFrame(ssl_, frame); }
  bool receive(std::string& frame) { return readFrame(ssl_, frame); }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

struct FloorClientContext {
  FloorClientContext() : context(floorContext(false)) {}
  ~FloorClientContext() { SSL_CTX_free(context); }
  SSL_CTX* context;
};

}  // namespace

// ---- Floor benchmarks ----

namespace {

constexpr int throughputClients = 64;
constexpr int inFlightPerClient = 8;
constexpr auto throughputWindow = std::chrono::seconds(2);

// Round trips of one blocking OpenSSL client to `port`; the median and p99 in microseconds.
std::pair<double, double> floorClientPings(benchmark::State& state, std::uint16_t port) {
  FloorClientContext context;
  FloorClient client(context.context, port);
  std::vector<double> samples;
  std::string reply;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!client.send(pingFrame) || !client.receive(reply)) {
      state.SkipWithError("floor echo failed");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return {percentile(samples, 0.5), percentile(samples, 0.99)};
}

void BM_Floor_PingRoundTrip(benchmark::State& state) {
  FloorServer server(FloorServer::Mode::echo);
  const auto [median, p99] = floorClientPings(state, server.port());
  state.counters["median_us"] = median;
  state.counters["p99_us"] = p99;
  floorFigures()["median_us"] = median;
  floorFigures()["p99_us"] = p99;
}

// Answers per second to blocking OpenSSL clients, each on its own thread, of a server at `port`.
double floorClientRequests(benchmark::State& state, std::uint16_t port) {
  FloorClientContext context;
  double perSecond = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<FloorClient>> clients;
    for (int i = 0; i < throughputClients; ++i) {
      clients.push_back(std::make_unique<FloorClient>(context.context, port));
    }
    std::atomic<bool> stop{false};
    std::atomic<long> answered{0};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (auto& client : clients) {
      threads.emplace_back([&, c = client.get()] {
        std::string reply;
        for (int i = 0; i < inFlightPerClient; ++i) c->send(pingFrame);
        long mine = 0;
        int outstanding = inFlightPerClient;
        while (outstanding > 0 && c->receive(reply)) {
          ++mine;
          if (stop.load(std::memory_order_relaxed)) {
            --outstanding;
          } else {
            c->send(pingFrame);
          }
        }
        answered += mine;
      });
    }
    std::this_thread::sleep_for(throughputWindow);
    stop = true;
    for (auto& thread : threads) thread.join();
    perSecond = static_cast<double>(answered.load()) /
                std::chrono::duration<double>(Clock::now() - start).count();
  }
  return perSecond;
}

void BM_Floor_Requests(benchmark::State& state) {
  FloorServer server(FloorServer::Mode::echo);
  const double perSecond = floorClientRequests(state, server.port());
  state.counters["requests_per_s"] = perSecond;
  floorFigures()["requests_per_s"] = perSecond;
}

// Handshakes per second of a blocking OpenSSL client with a server at `port`, each connection
// dropped once its handshake is done.
double floorClientHandshakes(benchmark::State& state, std::uint16_t port) {
  FloorClientContext context;
  const auto start = Clock::now();
  long count = 0;
  for (auto _ : state) {
    FloorClient client(context.context, port);
    ++count;
  }
  return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_Floor_Handshakes(benchmark::State& state) {
  FloorServer server(FloorServer::Mode::handshakeOnly);
  const double perSecond = floorClientHandshakes(state, server.port());
  state.counters["handshakes_per_s"] = perSecond;
  floorFigures()["handshakes_per_s"] = perSecond;
}

// ---- Ours: AmbrixLinkServer and AmbrixLinkClient ----

struct Helper {
  explicit Helper(ambrix::Duration idleTimeout = ambrix::AmbrixLink::idleTimeout,
                  ambrix::PairingKey pairingKey = ambrix::PairingKey::generate())
      : key(pairingKey),
        server(key, 0, idleTimeout,
               [](std::shared_ptr<ambrix::LinkSession>,
                  ambrix::Request) -> asio::awaitable<ambrix::Reply> {
                 co_return ambrix::Reply::Done{};
               }) {
    server.listen({"127.0.0.1"});
    port = server.portFor("127.0.0.1").value();
  }

  ambrix::PairingKey key;
  ambrix::AmbrixLinkServer server;
  std::uint16_t port = 0;
};

// Round trips of our client's ping, waited for as a device's caller does; the median and p99 in
// microseconds.
// With the argument 1 the caller waits with `waitHere` (reading its reply itself), with 0 on
// the std::future the client hands out by default.
std::pair<double, double> ourClientPings(benchmark::State& state, ambrix::AmbrixLinkClient& client) {
  client.connect(std::chrono::seconds(5)).get();
  const bool waitHere = state.range(0) != 0;
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (waitHere) {
      client.ping(ambrix::waitHere);
    } else {
      client.ping().get();
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return {percentile(samples, 0.5), percentile(samples, 0.99)};
}

void reportPings(benchmark::State& state, std::pair<double, double> medianAndP99) {
  const auto [median, p99] = medianAndP99;
  state.counters["median_us"] = median;
  state.counters["p99_us"] = p99;
  reportRatio(state, "median_us", median);
  reportRatio(state, "p99_us", p99);
}

void BM_Ambrix_PingRoundTrip(benchmark::State& state) {
  Helper helper;
  ambrix::AmbrixLinkClient client("127.0.0.1", helper.port, helper.key);
  reportPings(state, ourClientPings(state, client));
}

// The two ends apart. The server alone: the floor's blocking client against our server, so
// that the client's own queue hop (which a device pays too) is not counted.
void BM_AmbrixServer_PingRoundTrip(benchmark::State& state) {
  Helper helper(ambrix::AmbrixLink::idleTimeout, theFloorKey().key);
  reportPings(state, floorClientPings(state, helper.port));
}

void BM_AmbrixServer_Requests(benchmark::State& state) {
  Helper helper(ambrix::AmbrixLink::idleTimeout, theFloorKey().key);
  const double perSecond = floorClientRequests(state, helper.port);
  state.counters["requests_per_s"] = perSecond;
  reportRatio(state, "requests_per_s", perSecond);
}

// Requests per second of the floor's server and ours, each to the floor's blocking clients, in
// alternating windows of one run: the same 64 client threads keep 8 requests each in flight to
// one server, then drain and move to the other, so that both ratios are taken under the same load.
void BM_RequestsInterleaved(benchmark::State& state) {
  FloorServer floorServer(FloorServer::Mode::echo);
  Helper helper(ambrix::AmbrixLink::idleTimeout, theFloorKey().key);
  FloorClientContext context;
  struct Pair {
    std::unique_ptr<FloorClient> floor, ours;
  };
  std::vector<Pair> pairs(throughputClients);
  for (auto& pair : pairs) {
    pair.floor = std::make_unique<FloorClient>(context.context, floorServer.port());
    pair.ours = std::make_unique<FloorClient>(context.context, helper.port);
  }
  std::mutex mutex;
  std::condition_variable changed;
  int phase = 0;  // odd: a window is open
  bool toOurs = false, quit = false;
  int drained = 0;
  std::atomic<bool> stop{false};
  std::atomic<long> answered{0};
  std::vector<std::thread> threads;
  for (auto& pair : pairs) {
    threads.emplace_back([&, p = &pair] {
      int seen = 0;
      std::string reply;
      for (;;) {
        FloorClient* client;
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return quit || (phase % 2 == 1 && phase != seen); });
          if (quit) return;
          seen = phase;
          client = toOurs ? p->ours.get() : p->floor.get();
        }
        for (int i = 0; i < inFlightPerClient; ++i) client->send(pingFrame);
        long mine = 0;
        int outstanding = inFlightPerClient;
        while (outstanding > 0 && client->receive(reply)) {
          ++mine;
          if (stop.load(std::memory_order_relaxed)) {
            --outstanding;
          } else {
            client->send(pingFrame);
          }
        }
        answered += mine;
        std::lock_guard lock(mutex);
        ++drained;
        changed.notify_all();
      }
    });
  }
  constexpr auto window = std::chrono::milliseconds(250);
  double seconds[2] = {0, 0};
  long counts[2] = {0, 0};
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      answered = 0;
      stop = false;
      const auto start = Clock::now();
      {
        std::lock_guard lock(mutex);
        toOurs = side == 1;
        drained = 0;
        ++phase;
      }
      changed.notify_all();
      std::this_thread::sleep_for(window);
      stop = true;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return drained == throughputClients; });
        ++phase;
      }
      seconds[side] += std::chrono::duration<double>(Clock::now() - start).count();
      counts[side] += answered.load();
    }
  }
  {
    std::lock_guard lock(mutex);
    quit = true;
  }
  changed.notify_all();
  for (auto& thread : threads) thread.join();
  const double floorRate = static_cast<double>(counts[0]) / seconds[0];
  const double ourRate = static_cast<double>(counts[1]) / seconds[1];
  state.counters["floor_requests_per_s"] = floorRate;
  state.counters["server_requests_per_s"] = ourRate;
  state.counters["server_requests_per_s_vs_openssl"] = ourRate / floorRate;
}

// The client alone: our client against the floor's server answering pongs.
void BM_AmbrixClient_PingRoundTrip(benchmark::State& state) {
  FloorServer server(FloorServer::Mode::pong);
  ambrix::AmbrixLinkClient client("127.0.0.1", server.port(), theFloorKey().key);
  reportPings(state, ourClientPings(state, client));
}

// Keeps every thread of the process on the CPU it was made on, until it goes; threads made
// meanwhile inherit it from the thread that makes them.
class OneCpu {
 public:
  OneCpu() {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    for (const pid_t tid : threadIds()) {
      cpu_set_t mask;
      if (sched_getaffinity(tid, sizeof mask, &mask) != 0) continue;
      if (sched_setaffinity(tid, sizeof one, &one) == 0) before_.emplace_back(tid, mask);
    }
  }
  ~OneCpu() {
    for (const auto& [tid, mask] : before_) sched_setaffinity(tid, sizeof mask, &mask);
  }
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;

 private:
  std::vector<std::pair<pid_t, cpu_set_t>> before_;
};

// The ping round trips in alternating blocks of one run (the floor; ours waited for on a
// std::future and with `waitHere`; our server alone), so that each ratio compares
// figures taken under the same load: on a shared machine the floor's own figure can change
// several times over between benchmarks a few seconds apart.
//
// With the argument 1, every thread of the process runs on one CPU for the run. Where waking a
// thread on an idle CPU is dear (a virtual machine's halted CPU: 25-40 µs), a ping-pong between
// two threads either settles on one CPU or stays spread over two, by chance, for a whole run;
// on one CPU each side is measured settled, which compares the work of a round trip.
//
// Our client and the floor's client each talk to a server of their own: a helper runs its only
// device's session on its queue and the others on its I/O threads, whose messages then cross
// over to the queue and back, so that on one server the second device would be measured
// through two more thread hand-overs than the first. That second device is measured too (a
// client of ours waiting with `waitHere`, beside the floor's client on its server):
// second_device_*.
void BM_PingInterleaved(benchmark::State& state) {
  FloorServer floorServer(FloorServer::Mode::echo);
  FloorClientContext context;
  FloorClient floorClient(context.context, floorServer.port());
  Helper plainDevicesHelper(ambrix::AmbrixLink::idleTimeout, theFloorKey().key);
  FloorClient plainDevice(context.context, plainDevicesHelper.port);
  ambrix::AmbrixLinkClient secondDevice("127.0.0.1", plainDevicesHelper.port,
                                        plainDevicesHelper.key);
  secondDevice.connect(std::chrono::seconds(5)).get();
  Helper helper;
  ambrix::AmbrixLinkClient client("127.0.0.1", helper.port, helper.key);
  client.connect(std::chrono::seconds(5)).get();
  std::optional<OneCpu> oneCpu;
  if (state.range(0) != 0) oneCpu.emplace();
  std::vector<double> floorSamples, oursSamples, waitingSamples, serverSamples, secondSamples;
  std::string reply;
  auto timed = [](std::vector<double>& samples, auto&& once) {
    const auto start = Clock::now();
    once();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  };
  constexpr int block = 200;
  for (auto _ : state) {
    for (int i = 0; i < block; ++i) {
      timed(floorSamples, [&] { floorClient.send(pingFrame) && floorClient.receive(reply); });
    }
    for (int i = 0; i < block; ++i) timed(oursSamples, [&] { client.ping().get(); });
    for (int i = 0; i < block; ++i) timed(waitingSamples, [&] { client.ping(ambrix::waitHere); });
    for (int i = 0; i < block; ++i) {
      timed(serverSamples, [&] { plainDevice.send(pingFrame) && plainDevice.receive(reply); });
    }
    for (int i = 0; i < block; ++i) {
      timed(secondSamples, [&] { secondDevice.ping(ambrix::waitHere); });
    }
  }
  const double floorMedian = percentile(floorSamples, 0.5), floorP99 = percentile(floorSamples, 0.99);
  state.counters["floor_median_us"] = floorMedian;
  state.counters["floor_p99_us"] = floorP99;
  state.counters["median_us_vs_openssl"] = percentile(oursSamples, 0.5) / floorMedian;
  state.counters["p99_us_vs_openssl"] = percentile(oursSamples, 0.99) / floorP99;
  state.counters["waiting_median_us_vs_openssl"] = percentile(waitingSamples, 0.5) / floorMedian;
  state.counters["waiting_p99_us_vs_openssl"] = percentile(waitingSamples, 0.99) / floorP99;
  state.counters["server_median_us_vs_openssl"] = percentile(serverSamples, 0.5) / floorMedian;
  state.counters["server_p99_us_vs_openssl"] = percentile(serverSamples, 0.99) / floorP99;
  state.counters["second_device_median_us_vs_openssl"] =
      percentile(secondSamples, 0.5) / floorMedian;
  state.counters["second_device_p99_us_vs_openssl"] = percentile(secondSamples, 0.99) / floorP99;
}

// Keeps one request of a client in flight until `stop`, then lets it end.
void keepPinging(ambrix::AmbrixLinkClient& client, std::atomic<bool>& stop,
                 std::atomic<long>& answered, std::atomic<int>& chains) {
  client.ping([&](std::exception_ptr error) {
    if (!error) answered.fetch_add(1, std::memory_order_relaxed);
    if (error || stop.load(std::memory_order_relaxed)) {
      --chains;
      return;
    }
    keepPinging(client, stop, answered, chains);
  });
}

void BM_Ambrix_Requests(benchmark::State& state) {
  Helper helper;
  std::vector<std::unique_ptr<ambrix::AmbrixLinkClient>> clients;
  for (int i = 0; i < throughputClients; ++i) {
    clients.push_back(std::make_unique<ambrix::AmbrixLinkClient>("127.0.0.1", helper.port, helper.key));
    clients.back()->connect(std::chrono::seconds(5)).get();
  }
  double perSecond = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<long> answered{0};
    std::atomic<int> chains{throughputClients * inFlightPerClient};
    const auto start = Clock::now();
    for (auto& client : clients) {
      for (int i = 0; i < inFlightPerClient; ++i) keepPinging(*client, stop, answered, chains);
    }
    std::this_thread::sleep_for(throughputWindow);
    stop = true;
    while (chains.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    perSecond = static_cast<double>(answered.load()) /
                std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["requests_per_s"] = perSecond;
  reportRatio(state, "requests_per_s", perSecond);
}

void BM_Ambrix_Handshakes(benchmark::State& state) {
  Helper helper;
  ambrix::AmbrixLinkClient client("127.0.0.1", helper.port, helper.key);
  const auto start = Clock::now();
  long count = 0;
  for (auto _ : state) {
    client.connect(std::chrono::seconds(5)).get();
    client.disconnect();
    ++count;
  }
  const double perSecond =
      static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["handshakes_per_s"] = perSecond;
  reportRatio(state, "handshakes_per_s", perSecond);
}

// The server's side alone: the floor's blocking client handshaking with our server, each
// connection dropped once its handshake is done, as BM_Floor_Handshakes does with the floor's.
void BM_AmbrixServer_Handshakes(benchmark::State& state) {
  Helper helper(ambrix::AmbrixLink::idleTimeout, theFloorKey().key);
  const double perSecond = floorClientHandshakes(state, helper.port);
  state.counters["handshakes_per_s"] = perSecond;
  reportRatio(state, "handshakes_per_s", perSecond);
}

// The four handshake rates in alternating blocks of one run (the floor pair, the floor's client
// with our server, our client with the floor's server, our client with our server), for ratios
// taken under the same load: from the totals, and from the median handshake, which a busy
// machine's stalls move less. Each end is thus measured on its own as well as in the pair.
// Also reported: the CPU time per handshake of the floor server's thread and of all the threads
// of our server's (server_cpu_us), which the wall time hides wherever the client's work and the
// server's overlap; and of the whole process for the floor pair and ours (*pair_cpu_us): a
// handshake is a strict back and forth, so where the pair's CPU grows, its rate falls.
//
// Where the scheduler puts a woken thread weighs more here than either end's work: each
// handshake hands over four times, and waking a thread on an idle CPU of a virtual machine can
// cost 30 us. A scheduler that packs lightly used threads onto their waker's CPU does so for
// the floor's pair (idle two blocks in three) far more than for our server, and the ratio then
// mostly measures that. Run under `taskset -c N` to compare the two ends' work alone on one CPU,
// or `taskset -c N,M` for two.
//
// Which key exchange the handshakes use is the system OpenSSL configuration's choice (its
// Groups), for the floor and ours alike: run with OPENSSL_CONF=/dev/null for OpenSSL's own
// defaults (X25519 first) where the system's put a slower group first.
void BM_HandshakesInterleaved(benchmark::State& state) {
  FloorServer floorServer(FloorServer::Mode::handshakeOnly);
  FloorClientContext context;
  const auto beforeHelper = threadIds();
  Helper helper(ambrix::AmbrixLink::idleTimeout, theFloorKey().key);
  const std::vector<int> serverThreads = threadsSince(beforeHelper);
  ambrix::AmbrixLinkClient client("127.0.0.1", helper.port, helper.key);
  ambrix::AmbrixLinkClient clientOfTheFloor("127.0.0.1", floorServer.port(), helper.key);
  const std::vector<int> floorThreads{floorServer.acceptorThread()};
  std::vector<double> floorSamples, serverSamples, clientSamples, oursSamples;
  double floorCpu = 0, serverCpu = 0, floorPairCpu = 0, pairCpu = 0, unused = 0;
  constexpr int block = 50;
  auto timed = [](std::vector<double>& samples, const std::vector<int>& threads, double& cpu,
                  double& processCpu, auto&& once) {
    const double cpuBefore = threadsCpuMicros(threads);
    const double processBefore = processCpuMicros();
    for (int i = 0; i < block; ++i) {
      const auto start = Clock::now();
      once();
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    cpu += threadsCpuMicros(threads) - cpuBefore;
    processCpu += processCpuMicros() - processBefore;
  };
  auto connectAndLeave = [](ambrix::AmbrixLinkClient& ours) {
    ours.connect(std::chrono::seconds(5)).get();
    ours.disconnect();
  };
  for (auto _ : state) {
    timed(floorSamples, floorThreads, floorCpu, floorPairCpu,
          [&] { FloorClient floorClient(context.context, floorServer.port()); });
    timed(serverSamples, serverThreads, serverCpu, unused,
          [&] { FloorClient plainDevice(context.context, helper.port); });
    timed(clientSamples, {}, unused, unused, [&] { connectAndLeave(clientOfTheFloor); });
    timed(oursSamples, {}, unused, pairCpu, [&] { connectAndLeave(client); });
  }
  const auto handshakes = static_cast<double>(floorSamples.size());
  state.counters["floor_server_cpu_us"] = floorCpu / handshakes;
  state.counters["server_cpu_us"] = serverCpu / handshakes;
  state.counters["floor_pair_cpu_us"] = floorPairCpu / handshakes;
  state.counters["pair_cpu_us"] = pairCpu / handshakes;
  auto total = [](const std::vector<double>& samples) {
    double sum = 0;
    for (double sample : samples) sum += sample;
    return sum;
  };
  const double floorTotal = total(floorSamples), floorMedian = percentile(floorSamples, 0.5);
  state.counters["floor_handshakes_per_s"] = 1e6 * handshakes / floorTotal;
  state.counters["handshakes_per_s_vs_openssl"] = floorTotal / total(oursSamples);
  state.counters["server_handshakes_per_s_vs_openssl"] = floorTotal / total(serverSamples);
  state.counters["client_handshakes_per_s_vs_openssl"] = floorTotal / total(clientSamples);
  state.counters["median_vs_openssl"] = floorMedian / percentile(oursSamples, 0.5);
  state.counters["server_median_vs_openssl"] = floorMedian / percentile(serverSamples, 0.5);
  state.counters["client_median_vs_openssl"] = floorMedian / percentile(clientSamples, 0.5);
}

// 1000 devices connected and idle but for their pings: the helper closes a session after a
// silent idle timeout, so every session still open at the end was kept alive by pings.
void BM_Ambrix_IdleSessions(benchmark::State& state) {
  constexpr int sessions = 1000;
  const ambrix::LinkClientTiming timing{std::chrono::seconds(20), std::chrono::seconds(1)};
  for (auto _ : state) {
    Helper helper(std::chrono::seconds(3));
    const long before = residentBytes();
    const long heapBefore = heapBytes();
    std::vector<std::unique_ptr<ambrix::AmbrixLinkClient>> clients;
    for (int i = 0; i < sessions; ++i) {
      clients.push_back(
          std::make_unique<ambrix::AmbrixLinkClient>("127.0.0.1", helper.port, helper.key, timing));
    }
    const long withClients = residentBytes();
    const long heapWithClients = heapBytes();
    std::vector<std::future<void>> connecting;
    for (auto& client : clients) connecting.push_back(client->connect(std::chrono::seconds(30)));
    for (auto& connected : connecting) connected.get();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const long idle = residentBytes();
    const long heapIdle = heapBytes();
    int open = 0;
    for (auto& client : clients) open += client->isConnected() ? 1 : 0;
    state.counters["sessions_open"] = open;
    state.counters["server_sessions"] = static_cast<double>(helper.server.sessions().size());
    state.counters["kB_per_session"] =
        static_cast<double>(idle - withClients) / sessions / 1024.0;
    state.counters["kB_per_client_object"] =
        static_cast<double>(withClients - before) / sessions / 1024.0;
    // Of the resident growth, what is live on the heap; the rest is thread stacks and what the
    // allocator keeps after the handshakes' temporary allocations.
    state.counters["heap_kB_per_session"] =
        static_cast<double>(heapIdle - heapWithClients) / sessions / 1024.0;
    state.counters["heap_kB_per_client_object"] =
        static_cast<double>(heapWithClients - heapBefore) / sessions / 1024.0;
  }
}

// The server's side alone: 1000 plain OpenSSL devices in a child process connect and stay
// silent (well within the idle timeout), and only the helper's process is measured.
void BM_Ambrix_ServerIdleSessions(benchmark::State& state) {
  constexpr int sessions = 1000;
  for (auto _ : state) {
    // The child is forked before the server's threads exist; it learns the port through a pipe
    // and holds its connections until the parent closes the other pipe.
    const ambrix::PairingKey key = theFloorKey().key;  // made before the fork, shared with it
    int portPipe[2], donePipe[2], releasePipe[2];
    if (pipe(portPipe) != 0 || pipe(donePipe) != 0 || pipe(releasePipe) != 0) {
      state.SkipWithError("no pipes");
      break;
    }
    const pid_t child = fork();
    if (child == 0) {
      close(portPipe[1]);
      close(donePipe[0]);
      close(releasePipe[1]);
      std::uint16_t port = 0;
      if (read(portPipe[0], &port, sizeof port) != sizeof port) _exit(1);
      FloorClientContext context;
      std::vector<std::unique_ptr<FloorClient>> clients;
      int connected = 0;
      // In two halves: the parent measures between them and lets the second start.
      for (int half = 0; half < 2; ++half) {
        for (int i = 0; i < sessions / 2; ++i) {
          try {
            clients.push_back(std::make_unique<FloorClient>(context.context, port));
            ++connected;
          } catch (const std::exception&) {
          }
        }
        if (write(donePipe[1], &connected, sizeof connected) != sizeof connected) _exit(1);
        char goOn;
        if (half == 0 && read(portPipe[0], &goOn, 1) != 1) _exit(1);
      }
      char ignored;
      while (read(releasePipe[0], &ignored, 1) > 0) {
      }
      _exit(0);
    }
    close(portPipe[0]);
    close(donePipe[1]);
    close(releasePipe[0]);
    {
      Helper helper(std::chrono::seconds(60), key);
      const long before = residentBytes();
      const long heapBefore = heapBytes();
      if (write(portPipe[1], &helper.port, sizeof helper.port) != sizeof helper.port) {
        state.SkipWithError("child gone");
      }
      // Waits for the child's next half, and for its last handshakes to settle on the server's
      // side; the sessions open then.
      auto settled = [&] {
        int connected = 0;
        if (read(donePipe[0], &connected, sizeof connected) != sizeof connected) connected = 0;
        for (int i = 0; i < 200 && helper.server.sessions().size() < static_cast<std::size_t>(connected); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return static_cast<double>(helper.server.sessions().size());
      };
      const double half = settled();
      const long residentHalf = residentBytes();
      const long heapHalf = heapBytes();
      if (write(portPipe[1], "+", 1) != 1) state.SkipWithError("child gone");
      const double open = settled();
      const long idle = residentBytes();
      const long heapIdle = heapBytes();
      state.counters["server_sessions"] = open;
      if (open > 0) {
        state.counters["server_kB_per_session"] = static_cast<double>(idle - before) / open / 1024.0;
        state.counters["server_heap_kB_per_session"] =
            static_cast<double>(heapIdle - heapBefore) / open / 1024.0;
      }
      // The second half alone: what one more session costs once the threads' stacks and
      // arenas and OpenSSL's lazily made tables have grown.
      if (open > half) {
        state.counters["server_kB_per_added_session"] =
            static_cast<double>(idle - residentHalf) / (open - half) / 1024.0;
        state.counters["server_heap_kB_per_added_session"] =
            static_cast<double>(heapIdle - heapHalf) / (open - half) / 1024.0;
      }
      close(releasePipe[1]);
      close(portPipe[1]);
      close(donePipe[0]);
      waitpid(child, nullptr, 0);
    }
  }
}

}  // namespace

BENCHMARK(BM_Floor_PingRoundTrip)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_Floor_Requests)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_Handshakes)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_Ambrix_PingRoundTrip)->ArgName("waitHere")->Arg(0)->Arg(1)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_Ambrix_Requests)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ambrix_Handshakes)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AmbrixServer_PingRoundTrip)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_AmbrixServer_Requests)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AmbrixServer_Handshakes)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AmbrixClient_PingRoundTrip)->ArgName("waitHere")->Arg(0)->Arg(1)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_RequestsInterleaved)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PingInterleaved)->ArgName("oneCpu")->Arg(0)->Arg(1)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandshakesInterleaved)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ambrix_IdleSessions)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ambrix_ServerIdleSessions)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
