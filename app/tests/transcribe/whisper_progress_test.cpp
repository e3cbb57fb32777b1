#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "transcribe/whisper_run.h"

namespace qv {
namespace {

TEST(WhisperProgress, ParseTable) {
  struct Row {
    const char* line;
    std::optional<uint32_t> pct;
  };
  for (const Row& row : {Row{"whisper_print_progress_callback: progress =  10%", 10},
                         Row{"whisper_print_progress_callback: progress = 100%", 100},
                         Row{"foo 12% bar 7%", 7},
                         Row{"12% then 7 %", std::nullopt},       // no digits right before the last '%'
                         Row{"progress 42 %", std::nullopt},
                         Row{"45% done, ok%", std::nullopt},      // digits only before an earlier '%'
                         Row{"4294967295%", 4294967295u},
                         Row{"4294967296%", std::nullopt},        // too large for 32 bits
                         Row{"99999999999999999999%", std::nullopt},
                         Row{"007%", 7},
                         Row{"250%", 250},                        // not limited to 100
                         Row{"%", std::nullopt},
                         Row{"no percent here 50", std::nullopt},
                         Row{"", std::nullopt}}) {
    EXPECT_EQ(parse_progress_percent(row.line), row.pct) << row.line;
  }
}

std::vector<uint32_t> read_through_reader(const std::string& bytes, size_t capacity = unbounded) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  // The writer has its own thread: more than a pipe holds waits for the reader.
  std::thread writer([&] {
    EXPECT_TRUE(write_all(w.get(), bytes));
    w.reset();
  });
  auto [tx, rx] = make_channel<uint32_t>(capacity);
  read_whisper_progress(std::move(r), std::move(tx));
  writer.join();
  std::vector<uint32_t> got;
  while (auto p = rx.try_recv()) got.push_back(*p);
  EXPECT_EQ(rx.try_recv().error(), RecvError::disconnected);  // the reader dropped its sender
  return got;
}

TEST(WhisperProgress, ReaderSendsOnlyChangedValues) {
  EXPECT_EQ(read_through_reader("p = 0%\np = 10%\np = 10%\np = 20%\np = 10%\n"), (std::vector<uint32_t>{10, 20, 10}));
}

TEST(WhisperProgress, ReaderCountsAPercentageAboveAHundredAsAHundred) {
  // whisper-cli's last window can reach past the end of the audio: 751% on a 4-second file.
  EXPECT_EQ(read_through_reader("p = 40%\np = 120%\np = 143%\np = 100%\np = 751%\np = 99%\np = 4294967295%\n"),
            (std::vector<uint32_t>{40, 100, 99, 100}));
}

TEST(WhisperProgress, AFullQueueDropsPercentagesAndTheReaderReadsOn) {
  // Nobody takes from the queue here: a reader that waited for room would never return.
  std::string lines;
  for (int i = 0; i < 100000; ++i) lines += i % 2 ? "p = 1%\n" : "p = 2%\n";
  lines += "p = 50%\n";
  EXPECT_EQ(read_through_reader(lines, 3), (std::vector<uint32_t>{2, 1, 2}));
}

TEST(WhisperProgress, ReaderKeepsOnlyTheEndOfAVeryLongLine) {
  std::string e_acute;
  for (int i = 0; i < 5000; ++i) e_acute += "\xC3\xA9";
  const std::string bytes = e_acute + " 5%\n"                    // cut inside a character: its remnant is dropped
                            "\xff" + std::string(8000, 'x') + " 6%\n"  // the invalid byte lies in the dropped part
                            + std::string(5000, 'x') + "\xff 7%\n"     // but not this one
                            + std::string(3 << 20, 'x') + " 8%";       // unterminated, and far longer than the tail
  EXPECT_EQ(read_through_reader(bytes), (std::vector<uint32_t>{5, 6, 8}));
}

TEST(WhisperProgress, ReaderLinesCrlfInvalidUtf8AndAnUnterminatedLastLine) {
  const std::string bytes = "progress = 5%\r\n"
                            "\xff\xfe progress = 15%\n"  // not UTF-8: skipped
                            "progress = 25%\r\n"
                            + std::string(20000, 'x') + " 30%\n"  // longer than the read buffer
                            "progress = 45%";
  EXPECT_EQ(read_through_reader(bytes), (std::vector<uint32_t>{5, 25, 30, 45}));
}

TEST(WhisperProgress, EventPayload) {
  EXPECT_EQ(transcribe_progress_json({"m-1", 72}).dump(), R"({"meetingId":"m-1","pct":72})");
}

}  // namespace
}  // namespace qv
