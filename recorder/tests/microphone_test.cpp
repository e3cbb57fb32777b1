// Opening the microphone without a sound server: the device filter, the sample conversions,
// the choice of device over a fake capture library, and the texts of PulseAudio failures.
#include <gtest/gtest.h>

#include <pulse/def.h>
#include <pulse/error.h>

#include "microphone.h"
#include "pulse_microphone.h"

namespace qv::recorder {
namespace {

// A name matches when it contains "monitor" or "loopback" anywhere, with only ASCII letters
// folded: non-ASCII bytes before an ASCII "monitor" still match, but a non-ASCII letter inside the
// word does not.
TEST(VirtualDeviceName, MatchesMonitorAndLoopbackIgnoringAsciiCase) {
  struct Case {
    const char* name;
    bool is_virtual;
  } cases[] = {
      {"Monitor of Built-in Audio", true}, {"Speakers (Loopback)", true}, {"MONITOR", true},
      {"LoopBack", true},                  {"Stereo Mix", false},         {"CABLE Output", false},
      {"", false},                         {"Mic \xC3\x9Cmonitor", true},  {"M\xC3\x94NITOR", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_virtual_device_name(c.name), c.is_virtual) << c.name;
}

TEST(SampleConversion, FollowsEachFormatsScale) {
  // Signed 16-bit samples are divided by 32768, unlike the loopback conversion: -32768 gives -1,
  // 32767 gives about 0.99997, and 16384 gives 0.5.
  EXPECT_EQ(sample_to_f32(int16_t{-32768}), -1.0f);
  EXPECT_FLOAT_EQ(sample_to_f32(int16_t{32767}), 0.999969482f);
  EXPECT_EQ(sample_to_f32(int16_t{16384}), 0.5f);
  // 32-bit samples are divided by 2^31, so 1 << 30 gives 0.5.
  EXPECT_EQ(sample_to_f32(int32_t{INT32_MIN}), -1.0f);
  EXPECT_EQ(sample_to_f32(int32_t{1 << 30}), 0.5f);
  // Unsigned samples are centred first: (49152 - 32768) / 32768 = 0.5, and 0 gives -1.
  EXPECT_EQ(sample_to_f32(uint16_t{32768}), 0.0f);
  EXPECT_EQ(sample_to_f32(uint16_t{0}), -1.0f);
  EXPECT_EQ(sample_to_f32(uint16_t{49152}), 0.5f);
  EXPECT_EQ(sample_to_f32(0.25f), 0.25f);
  // Floats pass through unchanged; a double is narrowed to float.
  EXPECT_EQ(sample_to_f32(0.1), 0.1f);
}

TEST(BufferToMono, AveragesEveryFrame) {
  const int16_t stereo[] = {16384, -16384, 32767, 32767};
  // Frame averages: (16384 - 16384) / 2 = 0, and (32767 + 32767) / 2 / 32768 is about 0.99997.
  auto mono = buffer_to_mono(std::span<const int16_t>(stereo), 2);
  ASSERT_EQ(mono.size(), 2u);
  EXPECT_EQ(mono[0], 0.0f);
  EXPECT_FLOAT_EQ(mono[1], 0.999969482f);

  // A short trailing piece is one more frame, still divided by the channel count.
  const float five[] = {0.1f, 0.3f, 0.5f, 0.7f, 0.8f};
  // Five samples in two channels make frames of 0.2 and 0.6, then a trailing 0.8 / 2 = 0.4.
  auto three = buffer_to_mono(std::span<const float>(five), 2);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_FLOAT_EQ(three[0], 0.2f);
  EXPECT_FLOAT_EQ(three[2], 0.4f);

  // 0 channels count as mono; an empty buffer gives an empty chunk.
  EXPECT_EQ(buffer_to_mono(std::span<const float>(five), 0), std::vector<float>(std::begin(five), std::end(five)));
  EXPECT_TRUE(buffer_to_mono(std::span<const float>(), 2).empty());
}

// A capture library whose devices, configurations and failures a test sets up, and which
// records what it was asked.
class FakeLibrary : public CaptureLibrary {
 public:
  // Left empty, the library reports no default device.
  std::optional<InputDevice> default_device;
  // What listing returns: devices, or a failure text that open_microphone_with has to prefix.
  std::expected<std::vector<InputDevice>, std::string> devices = std::vector<InputDevice>{};
  // Mono 48 kHz float unless a test changes it; an unexpected value makes the configuration step
  // fail.
  std::expected<InputConfig, std::string> config = InputConfig{1, 48000, SampleFormat::f32};
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;

  // Records which device each step was tried on, so tests can check that no second device was
  // tried.
  std::vector<std::string> configured;  // device ids, in call order
  std::vector<std::string> built;
  // Counts listings, to show that a usable default device is opened without listing.
  int listed = 0;
  // The callbacks handed over at build time, kept so a test can deliver buffers and errors as a
  // capture thread would.
  DataCallback data;
  ErrorCallback error;

  std::optional<InputDevice> default_input_device() override { return default_device; }
  std::expected<std::vector<InputDevice>, std::string> input_devices() override {
    ++listed;
    return devices;
  }
  std::expected<InputConfig, std::string> default_input_config(const InputDevice& d) override {
    configured.push_back(d.id);
    return config;
  }
  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const InputDevice& d,
                                                                              const InputConfig&, DataCallback dc,
                                                                              ErrorCallback ec) override {
    built.push_back(d.id);
    if (build_error) return std::unexpected(*build_error);
    data = std::move(dc);
    error = std::move(ec);
    // The stream carries play_error so that play() can fail after a successful build.
    return std::unique_ptr<InputStream>(new Stream(play_error));
  }

 private:
  struct Stream : InputStream {
    explicit Stream(std::optional<std::string> e) : play_error(std::move(e)) {}
    std::optional<std::string> play_error;
    std::expected<void, std::string> play() override {
      if (play_error) return std::unexpected(*play_error);
      return {};
    }
  };
};

struct Received {
  std::vector<std::vector<float>> chunks;
  std::vector<std::string> failures;
  // Both callbacks capture `this`, so the Received has to outlive every call a microphone makes
  // through them.
  MicrophoneSink sink() {
    return MicrophoneSink{[this](std::vector<float>&& c) { chunks.push_back(std::move(c)); },
                          [this](std::string t) { failures.push_back(std::move(t)); }};
  }
};

TEST(OpenMicrophone, UsesTheDefaultDeviceUnlessItLooksVirtual) {
  FakeLibrary lib;
  lib.default_device = InputDevice{"headset", "USB Headset"};
  lib.devices = std::vector<InputDevice>{{"other", "Other Mic"}};
  Received r;
  // A default device whose name looks like a real microphone is built directly, and the rate comes
  // from its default configuration.
  auto mic = open_microphone_with(lib, r.sink());
  ASSERT_TRUE(mic) << mic.error();
  EXPECT_EQ(lib.built, std::vector<std::string>{"headset"});
  EXPECT_EQ(lib.listed, 0);
  EXPECT_EQ(mic->input_rate, 48000u);

  FakeLibrary virt;
  virt.default_device = InputDevice{"mon", "Monitor of Built-in Audio"};
  virt.devices = std::vector<InputDevice>{
      {"mon", "Monitor of Built-in Audio"}, {"loop", "Speakers (Loopback)"}, {"noname", ""}, {"mix", "Stereo Mix"}};
  // The default device looks virtual, so the devices are listed and the first one passing the
  // filter is taken: "noname" comes before "Stereo Mix".
  auto chosen = open_microphone_with(virt, r.sink());
  ASSERT_TRUE(chosen) << chosen.error();
  // A device whose name cannot be read passes the filter.
  EXPECT_EQ(virt.built, std::vector<std::string>{"noname"});
}

TEST(OpenMicrophone, FailsWithEachStepsTextAndTriesNoOtherDevice) {
  auto base = [] {
    FakeLibrary lib;
    // With no default device the list is used, and "a" comes first.
    lib.devices = std::vector<InputDevice>{{"a", "Mic A"}, {"b", "Mic B"}};
    return lib;
  };
  Received r;
  {
    FakeLibrary lib = base();
    lib.devices = std::unexpected(std::string("A backend-specific error has occurred: Connection refused"));
    // Each failing step prefixes its own context to the library's text.
    EXPECT_EQ(open_microphone_with(lib, r.sink()).error(),
              "Couldn't list microphones: A backend-specific error has occurred: Connection refused");
  }
  {
    FakeLibrary lib = base();
    lib.devices = std::vector<InputDevice>{{"m", "Monitor of X"}, {"l", "LOOPBACK"}};
    // Both an empty list and one that holds only virtual devices give the same text.
    EXPECT_EQ(open_microphone_with(lib, r.sink()).error(), "No microphone was found.");
    lib.devices = std::vector<InputDevice>{};
    EXPECT_EQ(open_microphone_with(lib, r.sink()).error(), "No microphone was found.");
  }
  {
    FakeLibrary lib = base();
    lib.config = std::unexpected(std::string("The requested device is no longer available. For example, it has been unplugged."));
    EXPECT_EQ(open_microphone_with(lib, r.sink()).error(),
              "Couldn't open the capture device: The requested device is no longer available. For example, it has "
              "been unplugged.");
    // The configuration failure ends the attempt; "b" is never tried.
    EXPECT_EQ(lib.configured, std::vector<std::string>{"a"});
  }
  for (auto f : {SampleFormat::u8, SampleFormat::i8, SampleFormat::i64, SampleFormat::u32, SampleFormat::u64}) {
    FakeLibrary lib = base();
    lib.config = InputConfig{2, 44100, f};
    EXPECT_EQ(open_microphone_with(lib, r.sink()).error(),
              "This capture device uses an unsupported format (" + std::string(sample_format_name(f)) + ").");
    // Formats that can't be converted are refused before any stream is built, and the text names
    // the format.
    EXPECT_TRUE(lib.built.empty());
  }
  {
    FakeLibrary lib = base();
    lib.build_error = "The requested stream configuration is not supported by the device.";
    EXPECT_EQ(open_microphone_with(lib, r.sink()).error(),
              "Couldn't start the capture stream: The requested stream configuration is not supported by the device.");
    EXPECT_EQ(lib.built, std::vector<std::string>{"a"});
  }
  {
    FakeLibrary lib = base();
    lib.play_error = kMicPlayErrorText;
    EXPECT_EQ(open_microphone_with(lib, r.sink()).error(),
              "Couldn't start capture: the device associated with the stream is no longer available");
    // A play() failure comes after the build, so the stream was built on "a" only.
    EXPECT_EQ(lib.built, std::vector<std::string>{"a"});
  }
}

TEST(OpenMicrophone, CallbacksConvertByTheDeviceFormatAndReportErrors) {
  FakeLibrary lib;
  lib.default_device = InputDevice{"a", "Mic"};
  // With 0 channels, every sample is a frame of its own.
  lib.config = InputConfig{0, 44100, SampleFormat::i16};  // 0 channels: mono
  Received r;
  auto mic = open_microphone_with(lib, r.sink());
  ASSERT_TRUE(mic) << mic.error();
  EXPECT_EQ(mic->input_rate, 44100u);
  const int16_t buf[] = {16384, -32768, 0};
  lib.data(buf, 3);
  // A zero-length buffer still yields one chunk, which is empty.
  lib.data(buf, 0);
  ASSERT_EQ(r.chunks.size(), 2u);
  EXPECT_EQ(r.chunks[0], (std::vector<float>{0.5f, -1.0f, 0.0f}));
  EXPECT_TRUE(r.chunks[1].empty());  // an empty buffer is sent as an empty chunk

  FakeLibrary stereo;
  stereo.default_device = InputDevice{"a", "Mic"};
  stereo.config = InputConfig{2, 48000, SampleFormat::u16};
  Received s;
  ASSERT_TRUE(open_microphone_with(stereo, s.sink()));
  const uint16_t ubuf[] = {32768, 49152};
  // One stereo u16 frame: the two samples convert to 0 and 0.5, which average to 0.25.
  stereo.data(ubuf, 2);
  EXPECT_EQ(s.chunks.at(0), std::vector<float>{0.25f});
  // A stream error reaches the sink's failure callback with its text unchanged.
  stereo.error("gone");
  EXPECT_EQ(s.failures, std::vector<std::string>{"gone"});
}

TEST(PulseMicrophoneTexts, MapServerErrorsToTheLibrarysSentences) {
  const std::string gone = "The requested device is no longer available. For example, it has been unplugged.";
  auto err = [](int code) { return pulse::make_error(code); };
  // Both the killed and the no-entity codes are reported as the device having gone away.
  EXPECT_EQ(mic_stream_error_text(err(PA_ERR_KILLED)), gone);
  EXPECT_EQ(mic_stream_error_text(err(PA_ERR_NOENTITY)), gone);
  // Other codes get the server's own text after "A backend-specific error has occurred: ".
  EXPECT_EQ(mic_stream_error_text(err(PA_ERR_CONNECTIONTERMINATED)),
            "A backend-specific error has occurred: Connection terminated");
  EXPECT_EQ(mic_config_error_text(err(PA_ERR_NOENTITY)), gone);
  EXPECT_EQ(mic_config_error_text(err(PA_ERR_TIMEOUT)), "A backend-specific error has occurred: Timeout");
  EXPECT_EQ(mic_build_error_text(err(PA_ERR_NOTSUPPORTED)),
            "The requested stream configuration is not supported by the device.");
  // Each step has its own mapping: at build time, not-supported and invalid-argument codes get
  // their own sentences.
  EXPECT_EQ(mic_build_error_text(err(PA_ERR_INVALID)),
            "The requested device does not support this capability (invalid argument)");
  EXPECT_EQ(mic_build_error_text(err(PA_ERR_KILLED)), gone);
  EXPECT_EQ(mic_backend_text(err(PA_ERR_CONNECTIONREFUSED)), "A backend-specific error has occurred: Connection refused");
}

TEST(PulseMicrophoneDevices, MonitorsAreNoInputDevicesWhateverTheirDescription) {
  auto source = [](std::string name, std::string description, bool monitor) {
    pulse::SourceInfo s;
    s.name = std::move(name);
    s.description = std::move(description);
    s.is_monitor = monitor;
    return s;
  };
  // The French monitor description contains neither "monitor" nor "loopback", so only the monitor
  // flag keeps it out.
  auto devices = input_devices_of({source("alsa_output.monitor", "Moniteur de Haut-parleurs", true),
                                   source("alsa_input", "Micro interne", false), source("bare", "", false)});
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].id, "alsa_input");
  EXPECT_EQ(devices[0].name, "Micro interne");
  // An empty description falls back to the source's name as the display name.
  EXPECT_EQ(devices[1].name, "bare");  // no description: the name
}

TEST(PulseMicrophoneFormats, TakeWhatWeConvertAndAskForFloatOtherwise) {
  // Formats with a conversion keep their own type.
  EXPECT_EQ(mic_format_of(PA_SAMPLE_S16NE), SampleFormat::i16);
  EXPECT_EQ(mic_format_of(PA_SAMPLE_S32NE), SampleFormat::i32);
  EXPECT_EQ(mic_format_of(PA_SAMPLE_FLOAT32NE), SampleFormat::f32);
  EXPECT_EQ(mic_format_of(PA_SAMPLE_U8), SampleFormat::u8);
  // 24-bit, A-law and reverse-endian 16-bit samples all map to float, the format the stream asks
  // for instead.
  EXPECT_EQ(mic_format_of(PA_SAMPLE_S24LE), SampleFormat::f32);
  EXPECT_EQ(mic_format_of(PA_SAMPLE_ALAW), SampleFormat::f32);
  EXPECT_EQ(mic_format_of(PA_SAMPLE_S16RE), SampleFormat::f32);
}

}  // namespace
}  // namespace qv::recorder
