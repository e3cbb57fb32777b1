// Writes two small Whisper models in whisper.cpp's ggml file layout, for the tests that run the
// real whisper-cli:
//   ggml-tiny-random.bin   the multilingual tiny layout at a very small width (state 64, 2 heads,
//                          4 layers), every tensor present, seeded random weights (about 9 MB)
//   ggml-header-only.bin   the same header, filters and vocabulary but no tensors, which
//                          whisper.cpp loads as an empty model
// The words that come out of random weights are nonsense; the tests look at structure only.
// usage: make_whisper_test_model <output folder>
//        make_whisper_test_model <output folder> <name> <state> <heads> <layers> [one-word]
// The second form writes ggml-<name>.bin alone, of the given width and depth: the benchmarks need
// runs as heavy as a real model's (the real tiny model is 384, 6, 4; base is 512, 8, 6). Random
// weights keep decoding, five beams at a time, over a few tenths of a second of sound per step,
// for many minutes on a one-minute recording. With "one-word" the decoder no longer depends on
// what it heard: its last layer norm gives the same state whatever comes in, and the token
// embeddings steer that state to one word, the timestamps and the end of the text. A one-minute
// recording then takes four passes of the encoder and about 400 decoder steps, as sparse speech
// does in a real model, and every run writes the same few segments.
#include <cmath>
#include <numbers>
#include <optional>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int32_t kVocab = 51865;  // multilingual: whisper.cpp adds the special tokens itself
constexpr int32_t kAudioCtx = 1500;
constexpr int32_t kTextCtx = 448;

// Width and depth, the same for the encoder and the decoder.
struct Layout {
  int32_t state = 64;
  int32_t heads = 2;
  int32_t layers = 4;
  bool one_word = false;
};

// Tokens of a multilingual model: the end of the text comes first after the text tokens, the
// timestamps last, "<|0.00|>" to "<|30.00|>".
constexpr int32_t kEndOfText = 50257;
constexpr int32_t kFirstTimestamp = 50364;
constexpr int32_t kLastTimestamp = kVocab - 1;
constexpr int32_t kTheWord = 1000;

// The logit a one-word model gives `token`, whatever it heard; nullopt: random, below 6 (standard
// deviation 0.05 times the root of the width, 1 at 384). The word outweighs the end of the text,
// which outweighs any one timestamp, and all timestamps together outweigh the word, so a word is
// followed by a timestamp, most often the last one, and then by the end. Exact in half precision.
std::optional<float> one_word_logit(int64_t token) {
  if (token == kTheWord) return 25.5f;
  if (token == kEndOfText) return 24.0f;
  if (token == kLastTimestamp) return 22.0f;
  if (token >= kFirstTimestamp) return 20.0f;
  return std::nullopt;
}
constexpr int32_t kMels = 80;
constexpr int32_t kFft = 201;
constexpr int32_t kTextTokens = 50257;
constexpr int32_t kF32 = 0, kF16 = 1;

class Writer {
 public:
  explicit Writer(const std::filesystem::path& p) : out_(p, std::ios::binary | std::ios::trunc) {}
  bool ok() const { return static_cast<bool>(out_); }
  void i32(int32_t v) { raw(&v, 4); }
  void u32(uint32_t v) { raw(&v, 4); }
  void f32(float v) { raw(&v, 4); }
  void u16(uint16_t v) { raw(&v, 2); }
  void bytes(const std::string& s) { raw(s.data(), s.size()); }

 private:
  // The file is little-endian, as on the machines this runs on.
  void raw(const void* p, size_t n) { out_.write(static_cast<const char*>(p), static_cast<std::streamsize>(n)); }
  std::ofstream out_;
};

// IEEE half precision, rounded to nearest even; the weights here are small normal numbers.
uint16_t to_f16(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000;
  const int32_t exp = static_cast<int32_t>((x >> 23) & 0xFF) - 127 + 15;
  uint32_t mant = x & 0x7FFFFF;
  if (exp <= 0) return static_cast<uint16_t>(sign);            // too small: signed zero
  if (exp >= 31) return static_cast<uint16_t>(sign | 0x7C00);  // too large: infinity
  uint32_t h = sign | (static_cast<uint32_t>(exp) << 10) | (mant >> 13);
  const uint32_t rest = mant & 0x1FFF;
  if (rest > 0x1000 || (rest == 0x1000 && (h & 1))) ++h;
  return static_cast<uint16_t>(h);
}

// Gaussian values by Box-Muller over mt19937: std::normal_distribution differs between libraries.
class Gaussian {
 public:
  float next() {
    if (have_spare_) {
      have_spare_ = false;
      return spare_;
    }
    double u1, u2;
    do u1 = uniform(); while (u1 <= 0.0);
    u2 = uniform();
    const double r = std::sqrt(-2.0 * std::log(u1)) * kStdDev;
    spare_ = static_cast<float>(r * std::sin(2.0 * std::numbers::pi * u2));
    have_spare_ = true;
    return static_cast<float>(r * std::cos(2.0 * std::numbers::pi * u2));
  }

 private:
  static constexpr double kStdDev = 0.05;
  double uniform() { return static_cast<double>(rng_()) / 4294967296.0; }
  std::mt19937 rng_{20240611u};
  float spare_ = 0;
  bool have_spare_ = false;
};

// OneWord: the token embeddings of a one-word model: a steered token's row holds its logit in its
// first place and nothing else, so no rounding of a sum moves it.
enum class Fill { Random, Ones, Zeros, OneWord };

void tensor(Writer& w, Gaussian& g, const std::string& name, std::vector<int32_t> ne, int32_t type, Fill fill) {
  w.i32(static_cast<int32_t>(ne.size()));
  w.i32(static_cast<int32_t>(name.size()));
  w.i32(type);
  int64_t n = 1;
  for (int32_t d : ne) {
    w.i32(d);
    n *= d;
  }
  w.bytes(name);
  for (int64_t i = 0; i < n; ++i) {
    float v = fill == Fill::Ones ? 1.0f : fill == Fill::Zeros ? 0.0f : g.next();
    if (fill == Fill::OneWord) {
      if (auto logit = one_word_logit(i / ne[0])) v = i % ne[0] == 0 ? *logit : 0.0f;
    }
    if (type == kF16) {
      w.u16(to_f16(v));
    } else {
      w.f32(v);
    }
  }
}

void header(Writer& w, const Layout& l) {
  w.u32(0x67676d6c);  // "ggml"
  for (int32_t v : {kVocab, kAudioCtx, l.state, l.heads, l.layers, kTextCtx, l.state, l.heads, l.layers, kMels, kF16}) {
    w.i32(v);
  }
  // Triangular filters evenly over the spectrum: any bank works, this one keeps energies sane.
  w.i32(kMels);
  w.i32(kFft);
  for (int m = 0; m < kMels; ++m) {
    const double centre = (m + 1) * (kFft - 1) / double(kMels + 1);
    const double half = (kFft - 1) / double(kMels + 1);
    for (int k = 0; k < kFft; ++k) w.f32(static_cast<float>(std::max(0.0, 1.0 - std::abs(k - centre) / half)));
  }
  // The text tokens: the 256 single bytes first (the decoder looks up the one-space token),
  // then distinct short words.
  w.i32(kTextTokens);
  for (int32_t i = 0; i < kTextTokens; ++i) {
    std::string word;
    if (i < 256) {
      word.push_back(static_cast<char>(i));
    } else {
      word = " ";
      for (int32_t v = i; v > 0; v /= 26) word.push_back(static_cast<char>('a' + v % 26));
    }
    w.u32(static_cast<uint32_t>(word.size()));
    w.bytes(word);
  }
}

void block(Writer& w, Gaussian& g, const std::string& p, bool cross, int32_t state) {
  const auto attention = [&](const std::string& a) {
    tensor(w, g, p + a + "_ln.weight", {state}, kF32, Fill::Ones);
    tensor(w, g, p + a + "_ln.bias", {state}, kF32, Fill::Zeros);
    tensor(w, g, p + a + ".query.weight", {state, state}, kF16, Fill::Random);
    tensor(w, g, p + a + ".query.bias", {state}, kF32, Fill::Zeros);
    tensor(w, g, p + a + ".key.weight", {state, state}, kF16, Fill::Random);
    tensor(w, g, p + a + ".value.weight", {state, state}, kF16, Fill::Random);
    tensor(w, g, p + a + ".value.bias", {state}, kF32, Fill::Zeros);
    tensor(w, g, p + a + ".out.weight", {state, state}, kF16, Fill::Random);
    tensor(w, g, p + a + ".out.bias", {state}, kF32, Fill::Zeros);
  };
  attention("attn");
  if (cross) attention("cross_attn");
  tensor(w, g, p + "mlp_ln.weight", {state}, kF32, Fill::Ones);
  tensor(w, g, p + "mlp_ln.bias", {state}, kF32, Fill::Zeros);
  tensor(w, g, p + "mlp.0.weight", {state, 4 * state}, kF16, Fill::Random);
  tensor(w, g, p + "mlp.0.bias", {4 * state}, kF32, Fill::Zeros);
  tensor(w, g, p + "mlp.2.weight", {4 * state, state}, kF16, Fill::Random);
  tensor(w, g, p + "mlp.2.bias", {state}, kF32, Fill::Zeros);
}

// Shapes in ggml order (fastest dimension first), as whisper.cpp's loader checks them.
void tensors(Writer& w, const Layout& l) {
  const int32_t state = l.state;
  Gaussian g;
  tensor(w, g, "encoder.positional_embedding", {state, kAudioCtx}, kF32, Fill::Random);
  // ggml asserts f16 convolution kernels for an f16 model.
  tensor(w, g, "encoder.conv1.weight", {3, kMels, state}, kF16, Fill::Random);
  tensor(w, g, "encoder.conv1.bias", {1, state}, kF32, Fill::Zeros);
  tensor(w, g, "encoder.conv2.weight", {3, state, state}, kF16, Fill::Random);
  tensor(w, g, "encoder.conv2.bias", {1, state}, kF32, Fill::Zeros);
  for (int i = 0; i < l.layers; ++i) block(w, g, "encoder.blocks." + std::to_string(i) + ".", false, state);
  tensor(w, g, "encoder.ln_post.weight", {state}, kF32, Fill::Ones);
  tensor(w, g, "encoder.ln_post.bias", {state}, kF32, Fill::Zeros);

  tensor(w, g, "decoder.positional_embedding", {state, kTextCtx}, kF32, Fill::Random);
  // The logits are the final state times the token embeddings. One word: the final layer norm
  // gives all ones whatever comes in, so a token's logit is the sum of its row.
  tensor(w, g, "decoder.token_embedding.weight", {state, kVocab}, kF16, l.one_word ? Fill::OneWord : Fill::Random);
  for (int i = 0; i < l.layers; ++i) block(w, g, "decoder.blocks." + std::to_string(i) + ".", true, state);
  tensor(w, g, "decoder.ln.weight", {state}, kF32, l.one_word ? Fill::Zeros : Fill::Ones);
  tensor(w, g, "decoder.ln.bias", {state}, kF32, l.one_word ? Fill::Ones : Fill::Zeros);
}

bool write_model(const std::filesystem::path& path, bool with_tensors, const Layout& layout = {}) {
  const auto tmp = path.string() + ".tmp";
  {
    Writer w(tmp);
    header(w, layout);
    if (with_tensors) tensors(w, layout);
    if (!w.ok()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);  // a half-written model never carries the final name
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  const bool one_word = argc == 7 && std::string(argv[6]) == "one-word";
  if (argc != 2 && argc != 6 && !one_word) {
    std::fprintf(stderr, "usage: %s <output folder> [<name> <state> <heads> <layers> [one-word]]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (argc >= 6) {
    const Layout layout{std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), one_word};
    if (layout.state <= 0 || layout.heads <= 0 || layout.layers <= 0 || layout.state % layout.heads != 0) {
      std::fprintf(stderr, "the width must be a positive multiple of the heads\n");
      return 2;
    }
    const std::filesystem::path path = dir / ("ggml-" + std::string(argv[2]) + ".bin");
    if (write_model(path, true, layout)) return 0;
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  if (!write_model(dir / "ggml-tiny-random.bin", true) || !write_model(dir / "ggml-header-only.bin", false)) {
    std::fprintf(stderr, "cannot write the models in %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
