// Writes two small Whisper models in whisper.cpp's ggml file layout, for the tests that run the
// real whisper-cli:
//   ggml-tiny-random.bin   the multilingual tiny layout at a very small width (state 64, 2 heads,
//                          4 layers), every tensor present, seeded random weights (about 9 MB)
//   ggml-header-only.bin   the same header, filters and vocabulary but no tensors, which
//                          whisper.cpp loads as an empty model
// The words that come out of random weights are nonsense; the tests look at structure only.
// usage: make_whisper_test_model <output folder>
#include <cmath>
#include <numbers>
#include <cstdint>
#include <cstdio>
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
constexpr int32_t kState = 64;
constexpr int32_t kHeads = 2;
constexpr int32_t kLayers = 4;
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

enum class Fill { Random, Ones, Zeros };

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
    const float v = fill == Fill::Random ? g.next() : fill == Fill::Ones ? 1.0f : 0.0f;
    if (type == kF16) {
      w.u16(to_f16(v));
    } else {
      w.f32(v);
    }
  }
}

void header(Writer& w) {
  w.u32(0x67676d6c);  // "ggml"
  for (int32_t v : {kVocab, kAudioCtx, kState, kHeads, kLayers, kTextCtx, kState, kHeads, kLayers, kMels, kF16}) {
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

void block(Writer& w, Gaussian& g, const std::string& p, bool cross) {
  const auto attention = [&](const std::string& a) {
    tensor(w, g, p + a + "_ln.weight", {kState}, kF32, Fill::Ones);
    tensor(w, g, p + a + "_ln.bias", {kState}, kF32, Fill::Zeros);
    tensor(w, g, p + a + ".query.weight", {kState, kState}, kF16, Fill::Random);
    tensor(w, g, p + a + ".query.bias", {kState}, kF32, Fill::Zeros);
    tensor(w, g, p + a + ".key.weight", {kState, kState}, kF16, Fill::Random);
    tensor(w, g, p + a + ".value.weight", {kState, kState}, kF16, Fill::Random);
    tensor(w, g, p + a + ".value.bias", {kState}, kF32, Fill::Zeros);
    tensor(w, g, p + a + ".out.weight", {kState, kState}, kF16, Fill::Random);
    tensor(w, g, p + a + ".out.bias", {kState}, kF32, Fill::Zeros);
  };
  attention("attn");
  if (cross) attention("cross_attn");
  tensor(w, g, p + "mlp_ln.weight", {kState}, kF32, Fill::Ones);
  tensor(w, g, p + "mlp_ln.bias", {kState}, kF32, Fill::Zeros);
  tensor(w, g, p + "mlp.0.weight", {kState, 4 * kState}, kF16, Fill::Random);
  tensor(w, g, p + "mlp.0.bias", {4 * kState}, kF32, Fill::Zeros);
  tensor(w, g, p + "mlp.2.weight", {4 * kState, kState}, kF16, Fill::Random);
  tensor(w, g, p + "mlp.2.bias", {kState}, kF32, Fill::Zeros);
}

// Shapes in ggml order (fastest dimension first), as whisper.cpp's loader checks them.
void tensors(Writer& w) {
  Gaussian g;
  tensor(w, g, "encoder.positional_embedding", {kState, kAudioCtx}, kF32, Fill::Random);
  // ggml asserts f16 convolution kernels for an f16 model.
  tensor(w, g, "encoder.conv1.weight", {3, kMels, kState}, kF16, Fill::Random);
  tensor(w, g, "encoder.conv1.bias", {1, kState}, kF32, Fill::Zeros);
  tensor(w, g, "encoder.conv2.weight", {3, kState, kState}, kF16, Fill::Random);
  tensor(w, g, "encoder.conv2.bias", {1, kState}, kF32, Fill::Zeros);
  for (int i = 0; i < kLayers; ++i) block(w, g, "encoder.blocks." + std::to_string(i) + ".", false);
  tensor(w, g, "encoder.ln_post.weight", {kState}, kF32, Fill::Ones);
  tensor(w, g, "encoder.ln_post.bias", {kState}, kF32, Fill::Zeros);

  tensor(w, g, "decoder.positional_embedding", {kState, kTextCtx}, kF32, Fill::Random);
  tensor(w, g, "decoder.token_embedding.weight", {kState, kVocab}, kF16, Fill::Random);
  for (int i = 0; i < kLayers; ++i) block(w, g, "decoder.blocks." + std::to_string(i) + ".", true);
  tensor(w, g, "decoder.ln.weight", {kState}, kF32, Fill::Ones);
  tensor(w, g, "decoder.ln.bias", {kState}, kF32, Fill::Zeros);
}

bool write_model(const std::filesystem::path& path, bool with_tensors) {
  const auto tmp = path.string() + ".tmp";
  {
    Writer w(tmp);
    header(w);
    if (with_tensors) tensors(w);
    if (!w.ok()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);  // a half-written model never carries the final name
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!write_model(dir / "ggml-tiny-random.bin", true) || !write_model(dir / "ggml-header-only.bin", false)) {
    std::fprintf(stderr, "cannot write the models in %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
