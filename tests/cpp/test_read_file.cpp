// A load reads a pipe without waiting on it without limit: it opens without
// waiting for a writer, waits for data in slices and asks its caller
// between them (and after a signal) whether to go on, so that Ctrl-C or the
// process's exit can end it; bytes a writer sends late arrive whole, and a
// writer that comes and goes without writing is an empty file, not one that
// ended before it came. A file under another's lease is opened again in
// pauses, with the same questions between them. A source that keeps
// sending is asked about between its chunks, and a file's header decides
// how much of it is read at all.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/io/read_file.h"
#include "tests/support/temp_files.h"
#include "tests/support/wait_answers.h"

using namespace tamrel;
using tamrel::testing::answer_wait;
using tamrel::testing::Answering;
using tamrel::testing::CallerStopped;
using tamrel::testing::NoOpHandler;
using tamrel::testing::OnThread;
using tamrel::testing::WaitAnswers;
namespace fs = std::filesystem;

namespace {

// How long a read of a pipe may take before it counts as hung; far above
// the few slices any of these reads waits.
constexpr auto kGuard = std::chrono::seconds(10);

const std::string kGaveUp = "the file is not readable: " + std::generic_category().message(ECANCELED);

fs::path fresh_fifo(const std::string& name) {
  const fs::path d = tamrel::testing::test_temp_dir() / name;
  fs::remove_all(d);
  fs::create_directories(d);
  const fs::path fifo = d / "fifo";
  if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  return fifo;
}

// A writer that comes and goes ends a read that waits (or hangs) on the pipe.
void come_and_go(const fs::path& fifo) {
  const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (w >= 0) ::close(w);
}

TEST(ReadFile, BytesAWriterSendsLateArriveWhole) {
  // More than a pipe holds, in pieces with pauses between them, the first
  // after the read has waited a few slices.
  const fs::path fifo = fresh_fifo("late_writer");
  std::string payload(300000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13 + i / 509);
  Answering answering;
  OnThread<FileBytes> read([&] { return read_file(fifo.string(), 1 << 20, answer_wait); });
  // A writer that does not wait opens once the read has opened its end.
  int writer = -1;
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while ((writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(writer, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_EQ(::fcntl(writer, F_SETFL, 0), 0);  // the pieces wait for room
  for (std::size_t at = 0; at < payload.size(); at += 30000) {
    if (::write(writer, payload.data() + at, 30000) != 30000) {
      ADD_FAILURE() << "the read stopped taking bytes at " << at;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  ::close(writer);
  ASSERT_TRUE(read.done_within(kGuard));
  const FileBytes file = read.get();
  EXPECT_TRUE(file.read()) << file.fault;
  EXPECT_TRUE(file.bytes == payload) << file.bytes.size() << " of " << payload.size() << " bytes";
  EXPECT_GE(answering.slices(), 1);  // it waited in slices for the bytes
}

TEST(ReadFile, AWriterThatComesAndGoesWithoutWritingMakesAnEmptyFile) {
  // Until a writer has come the pipe reads as ended; the read must not take
  // that for the file's end.
  const fs::path fifo = fresh_fifo("empty_writer");
  Answering answering;
  OnThread<FileBytes> read([&] { return read_file(fifo.string(), 1 << 20, answer_wait); });
  EXPECT_FALSE(read.done_within(std::chrono::milliseconds(300))) << "the read ended before any writer came";
  come_and_go(fifo);
  ASSERT_TRUE(read.done_within(kGuard));
  const FileBytes file = read.get();
  EXPECT_TRUE(file.read()) << file.fault;
  EXPECT_TRUE(file.bytes.empty());
}

TEST(ReadFile, ACallersExceptionLeavesTheReadWithTheFileClosed) {
  const fs::path fifo = fresh_fifo("throws");
  const NoOpHandler handler(SIGUSR1);
  const auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto before = open_descriptors();
  Answering answering(0, WaitAnswers::AtSignal::THROW);
  OnThread<FileBytes> read([&] { return read_file(fifo.string(), 1 << 20, answer_wait); });
  const bool answered = read.signal_until_done(SIGUSR1, kGuard);
  if (!answered) come_and_go(fifo);
  EXPECT_TRUE(answered);
  EXPECT_THROW(read.get(), CallerStopped);
  EXPECT_EQ(open_descriptors(), before);
}

TEST(ReadFile, ARegularFileAndADeviceAreReadWithoutAsking) {
  const fs::path path = tamrel::testing::test_temp_dir() / "regular";
  std::ofstream(path, std::ios::binary) << "weights";
  Answering answering(1);
  const FileBytes file = read_file(path.string(), 1 << 20, answer_wait);
  EXPECT_TRUE(file.read()) << file.fault;
  EXPECT_EQ(file.bytes, "weights");
  // A device that is always ready: its end comes at once.
  const FileBytes null = read_file("/dev/null", 1 << 20, answer_wait);
  EXPECT_TRUE(null.read()) << null.fault;
  EXPECT_TRUE(null.bytes.empty());
  EXPECT_EQ(answering.slices(), 0);
  EXPECT_EQ(answering.interruptions(), 0);
}

// A file another holds a lease on, in the test's directory: its holder's
// descriptor (-1 when this file system gives no leases). The holder is
// asked to let go by SIGIO, which a NoOpHandler must take.
int leased_file(const fs::path& path) {
  std::ofstream(path, std::ios::binary) << "weights";
  const int holder = ::open(path.c_str(), O_RDONLY);
  if (holder < 0) return -1;
  if (::fcntl(holder, F_SETLEASE, F_WRLCK) != 0) {
    ::close(holder);
    return -1;
  }
  return holder;
}

TEST(ReadFile, AFileUnderALeaseIsReadOnceItsHolderLetsGo) {
  // Opening without waiting is refused while another holds a lease on the
  // file, and asks the holder to let go; the read tries again in pauses,
  // asking its caller once a slice, until the holder has let go.
  const fs::path path = tamrel::testing::test_temp_dir() / "leased";
  const NoOpHandler handler(SIGIO);  // how the holder is asked
  const int holder = leased_file(path);
  if (holder < 0) GTEST_SKIP() << "this file system gives no leases";
  Answering answering;
  OnThread<FileBytes> read([&] { return read_file(path.string(), 1 << 20, answer_wait); });
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (answering.slices() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(answering.slices(), 2) << "the read waited for the lease without asking";
  ::fcntl(holder, F_SETLEASE, F_UNLCK);
  ASSERT_TRUE(read.done_within(kGuard));
  const FileBytes file = read.get();
  ::close(holder);
  EXPECT_TRUE(file.read()) << file.fault;
  EXPECT_EQ(file.bytes, "weights");
}

// A source a read waits on for ever unless its caller gives up: a pipe no one
// writes, or a file whose holder keeps its lease (the system would break it
// only after lease-break-time, 45 s by default).
struct Blocked {
  fs::path path;                  // empty where this file system gives no leases
  std::function<void()> release;  // ends a read that did not ask
};

struct BlockedSource {
  const char* name;
  std::function<Blocked(const std::string& test)> make;
};

const BlockedSource kBlockedSources[] = {
    {"APipeNoOneWrites",
     [](const std::string& test) {
       const fs::path fifo = fresh_fifo("no_writer_" + test);
       return Blocked{fifo, [fifo] { come_and_go(fifo); }};
     }},
    {"AFileUnderALease",
     [](const std::string& test) {
       const fs::path path = tamrel::testing::test_temp_dir() / ("leased_" + test);
       const int holder = leased_file(path);
       if (holder < 0) return Blocked{};
       return Blocked{path, [holder] {
                        ::fcntl(holder, F_SETLEASE, F_UNLCK);
                        ::close(holder);
                      }};
     }},
};

class BlockedRead : public ::testing::TestWithParam<BlockedSource> {};

TEST_P(BlockedRead, GivesUpWhenTheCallerSays) {
  const NoOpHandler io(SIGIO);  // how a lease's holder is asked to let go
  const Blocked source = GetParam().make("gives_up");
  if (source.path.empty()) GTEST_SKIP() << "this file system gives no leases";
  Answering answering(3);
  OnThread<FileBytes> read([&] { return read_file(source.path.string(), 1 << 20, answer_wait); });
  const bool answered = read.done_within(kGuard);
  source.release();
  const FileBytes file = read.get();
  EXPECT_TRUE(answered) << "the read waited without asking";
  EXPECT_EQ(file.fault, kGaveUp);
  EXPECT_TRUE(file.bytes.empty());
  EXPECT_EQ(answering.slices(), 3);
}

TEST_P(BlockedRead, ASignalDuringTheWaitAsksTheCaller) {
  // The slices alone never give up here: only the question asked at the
  // signal ends the read.
  const NoOpHandler io(SIGIO);
  const NoOpHandler handler(SIGUSR1);
  const Blocked source = GetParam().make("signal");
  if (source.path.empty()) GTEST_SKIP() << "this file system gives no leases";
  Answering answering(0, WaitAnswers::AtSignal::GIVE_UP);
  OnThread<FileBytes> read([&] { return read_file(source.path.string(), 1 << 20, answer_wait); });
  const bool answered = read.signal_until_done(SIGUSR1, kGuard);
  source.release();
  const FileBytes file = read.get();
  EXPECT_TRUE(answered) << "the read went on after the signal without asking";
  EXPECT_EQ(file.fault, kGaveUp);
  EXPECT_GE(answering.interruptions(), 1);
}

INSTANTIATE_TEST_SUITE_P(Sources, BlockedRead, ::testing::ValuesIn(kBlockedSources),
                         [](const ::testing::TestParamInfo<BlockedSource>& info) { return info.param.name; });

// The pauses of one read, in order, each answered with "go on" until the
// give_up_at-th (counting from 1; 0: never).
struct PauseLog {
  std::vector<WaitPause> seen;
  std::size_t give_up_at = 0;
};

PauseLog& pause_log() {
  static PauseLog log;
  return log;
}

bool log_pause(WaitPause why) {
  PauseLog& log = pause_log();
  log.seen.push_back(why);
  return log.give_up_at == 0 || log.seen.size() < log.give_up_at;
}

// A writer that sends 64 bytes every 2 ms into fifo, far more often than a
// slice, until told to stop or `pieces` have gone; counts what it sent.
class SteadyWriter {
 public:
  SteadyWriter(const fs::path& fifo, int pieces) : thread_([this, fifo, pieces] { run(fifo, pieces); }) {}
  ~SteadyWriter() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long sent() const { return sent_.load(); }

 private:
  void run(const fs::path& fifo, int pieces) {
    // A reader that has gone makes a write fail (EPIPE) instead of ending
    // the test program.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    int w = -1;
    while ((w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && !stop_)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (w < 0) return;
    const std::string piece(64, 'x');
    for (int i = 0; i < pieces && !stop_; ++i) {
      if (::write(w, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
      sent_ += static_cast<long>(piece.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(w);
  }

  std::atomic<bool> stop_{false};
  std::atomic<long> sent_{0};
  std::thread thread_;
};

TEST(ReadFile, APipeThatKeepsSendingIsAskedBetweenEveryTwoChunksAndStopsWhenTold) {
  // The writer never pauses for a slice: only the questions between chunks
  // can end the read before the writer's 8 seconds of pieces.
  const fs::path fifo = fresh_fifo("steady");
  Answering answering(0, WaitAnswers::AtSignal::GO_ON, 5);
  SteadyWriter writer(fifo, 4000);
  OnThread<FileBytes> read([&] { return read_file(fifo.string(), 1 << 20, answer_wait); });
  const bool answered = read.done_within(kGuard);
  writer.stop();
  const FileBytes file = read.get();
  EXPECT_TRUE(answered);
  EXPECT_EQ(file.fault, kGaveUp);
  EXPECT_TRUE(file.bytes.empty());
  EXPECT_EQ(answering.chunks(), 5);
  EXPECT_LT(writer.sent(), 4000 * 64);
}

TEST(ReadFile, ARegularFileIsAskedBetweenItsChunksAsWorkIs) {
  // Two and a half chunks of a megabyte: two questions, of a file's kind.
  const fs::path path = tamrel::testing::test_temp_dir() / "large";
  std::string payload(5 << 19, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 4093);
  std::ofstream(path, std::ios::binary) << payload;
  pause_log() = PauseLog{};
  const FileBytes file = read_file(path.string(), 64 << 20, log_pause);
  EXPECT_TRUE(file.read()) << file.fault;
  EXPECT_TRUE(file.bytes == payload);
  EXPECT_EQ(pause_log().seen, (std::vector<WaitPause>{WaitPause::FILE_DATA, WaitPause::FILE_DATA}));
  // An answer to give up at the first question ends the read.
  pause_log() = PauseLog{{}, 1};
  const FileBytes stopped = read_file(path.string(), 64 << 20, log_pause);
  EXPECT_EQ(stopped.fault, kGaveUp);
  EXPECT_TRUE(stopped.bytes.empty());
  EXPECT_EQ(pause_log().seen.size(), 1u);
}

TEST(ReadFile, TheHeaderSaysHowMuchMoreIsRead) {
  // Sources that never end, or end a terabyte on: only the answer to the
  // header bounds the read.
  const auto no_more = [](const std::string& header) { return header.size(); };
  const auto a_hundred = [](const std::string&) { return std::size_t{100}; };
  const FileBytes refused = read_file("/dev/zero", 12, no_more, wait_without_limit, Links::FOLLOWED);
  EXPECT_TRUE(refused.read()) << refused.fault;
  EXPECT_EQ(refused.bytes, std::string(12, '\0'));
  EXPECT_EQ(read_file("/dev/zero", 12, a_hundred, wait_without_limit, Links::FOLLOWED).bytes.size(), 100u);

  // The header is what the answer reads.
  const fs::path path = tamrel::testing::test_temp_dir() / "headed";
  std::ofstream(path, std::ios::binary) << "3:abcdefgh";
  const auto by_header = [](const std::string& header) { return 2 + static_cast<std::size_t>(header[0] - '0'); };
  EXPECT_EQ(read_file(path.string(), 2, by_header, wait_without_limit, Links::FOLLOWED).bytes, "3:abc");
  // A file shorter than a header is read whole, and nothing asks its size.
  const auto never = [](const std::string&) -> std::size_t { throw std::logic_error("asked without a header"); };
  EXPECT_EQ(read_file(path.string(), 64, never, wait_without_limit, Links::FOLLOWED).bytes, "3:abcdefgh");

  const fs::path sparse = tamrel::testing::test_temp_dir() / "sparse";
  std::ofstream(sparse, std::ios::binary).close();
  std::error_code ec;
  fs::resize_file(sparse, std::uintmax_t{1} << 40, ec);
  if (ec) GTEST_SKIP() << "no sparse file of a terabyte here: " << ec.message();
  EXPECT_EQ(read_file(sparse.string(), 12, no_more, wait_without_limit, Links::FOLLOWED).bytes.size(), 12u);
  fs::remove(sparse);
}

}  // namespace
