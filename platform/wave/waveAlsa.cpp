// ALSA devices: interleaved PCM through snd_pcm in non-blocking mode, so that a transfer can
// be interrupted within 50 ms.

#include <alsa/asoundlib.h>

#include <atomic>

#include "platform/wave/waveBackend.h"

namespace velmo::wave {

namespace {

class AlsaBackend final : public WaveBackend {
public:
  AlsaBackend(snd_pcm_t* pcm, const WaveFormatEx& f) : pcm_(pcm), blockAlign_(f.blockAlign) {}
  ~AlsaBackend() override { snd_pcm_close(pcm_); }

  int64_t transfer(uint8_t* buf, uint32_t bytes) override {
    // ALSA counts in frames, so bytes are converted here and back on return: 17640 bytes at a
    // blockAlign of 4 are 4410 frames.
    const snd_pcm_uframes_t total = bytes / blockAlign_;
    snd_pcm_uframes_t done = 0;
    const bool capture = snd_pcm_stream(pcm_) == SND_PCM_STREAM_CAPTURE;
    while (done < total && !interrupted_.load()) {
      uint8_t* at = buf + done * blockAlign_;
      const snd_pcm_sframes_t n = capture ? snd_pcm_readi(pcm_, at, total - done)
                                          : snd_pcm_writei(pcm_, at, total - done);
      if (n > 0) {
        done += static_cast<snd_pcm_uframes_t>(n);
      } else if (n == -EAGAIN || n == 0) {
        // Nothing can be moved yet. The 50 ms limit on the wait brings the loop back to test
        // interrupted_ even if the device stays silent.
        snd_pcm_wait(pcm_, 50);
      } else if (snd_pcm_recover(pcm_, static_cast<int>(n), 1) < 0) {
        // Recovery from an overrun or underrun lets the loop retry at the same frame. If it fails,
        // frames already moved are reported first; -1 means none were.
        return done ? static_cast<int64_t>(done * blockAlign_) : -1;
      }
    }
    return static_cast<int64_t>(done * blockAlign_);
  }

  void interrupt() override { interrupted_ = true; }
  void resume() override { interrupted_ = false; }
  void drop() override {
    snd_pcm_drop(pcm_);
    // Dropping leaves the PCM stopped, so it has to be prepared again before the next write.
    snd_pcm_prepare(pcm_);
  }

private:
  snd_pcm_t* pcm_;
  const uint32_t blockAlign_;
  std::atomic<bool> interrupted_{false};
};

snd_pcm_format_t alsaFormat(uint16_t bits) {
  switch (bits) {
    case 8: return SND_PCM_FORMAT_U8;
    case 16: return SND_PCM_FORMAT_S16_LE;
    case 24: return SND_PCM_FORMAT_S24_3LE;
    default: return SND_PCM_FORMAT_S32_LE;
  }
}

}  // namespace

std::unique_ptr<WaveBackend> openAlsaBackend(const DeviceInfo& info, Direction dir, const WaveFormatEx& format,
                                             bool direct, MMRESULT& err) {
  std::string name = info.alsaName;
  // A direct open of card 1, device 0 uses "hw:1,0", which bypasses ALSA's converting plugins. The
  // mapper keeps its own name.
  if (direct && info.kind == DeviceKind::Alsa && info.card >= 0)
    name = "hw:" + std::to_string(info.card) + "," + std::to_string(info.device);
  snd_pcm_t* pcm = nullptr;
  const auto stream = dir == Direction::In ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
  int r = snd_pcm_open(&pcm, name.c_str(), stream, SND_PCM_NONBLOCK);
  if (r < 0) {
    err = r == -EBUSY ? MMSYSERR_ALLOCATED : MMSYSERR_NODRIVER;
    return nullptr;
  }
  // Direct also turns soft resampling off, so a rate the hardware lacks is refused. The last
  // argument asks for 200000 µs, or 0.2 s, of latency.
  r = snd_pcm_set_params(pcm, alsaFormat(format.bitsPerSample), SND_PCM_ACCESS_RW_INTERLEAVED, format.channels,
                         format.samplesPerSec, direct ? 0 : 1, 200000);
  if (r < 0) {
    snd_pcm_close(pcm);
    err = WAVERR_BADFORMAT;
    return nullptr;
  }
  err = MMSYSERR_NOERROR;
  return std::make_unique<AlsaBackend>(pcm, format);
}

}  // namespace velmo::wave
