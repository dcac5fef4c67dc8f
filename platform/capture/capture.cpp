#include "platform/capture/capture.h"

#include <chrono>

namespace velmo::capture {

std::size_t DeviceEnumerator::refresh() {
  // Invalidates references into the list that devices() handed out earlier.
  devices_.clear();
  for (const auto& backend : activeBackends())
    for (auto& device : backend->enumerate()) devices_.push_back(std::move(device));
  return devices_.size();
}

void PreviewWindow::deliver(const Picture& picture) {
  // Size and bytes change under one lock, so current() cannot copy a width that belongs to another
  // picture.
  std::lock_guard lock(mutex_);
  latest_.width = picture.width;
  latest_.height = picture.height;
  latest_.timeUs = picture.timeUs;
  latest_.bgr.assign(picture.bgr.begin(), picture.bgr.end());  // reuses the capacity
  frames_.fetch_add(1);
}

Picture PreviewWindow::current() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

// framesShown() is not reset and goes on counting across runs.
void PreviewWindow::clear() {
  std::lock_guard lock(mutex_);
  latest_ = Picture{};
}

// Shared with calls posted to the loop thread, which may run after the graph is gone.
struct CaptureGraph::Handlers {
  // Released before either function is called, so a handler may itself set a new one.
  std::mutex mutex;
  SampleHandler sample;
  std::function<void(uint16_t, uint16_t)> videoSize;
};

CaptureGraph::CaptureGraph(Poster poster) : poster_(std::move(poster)), handlers_(std::make_shared<Handlers>()) {}

CaptureGraph::~CaptureGraph() {
  deactivate();
  std::lock_guard lock(handlers_->mutex);
  // A posted call may already have locked its weak pointer; it then finds an empty function and
  // does nothing.
  handlers_->videoSize = nullptr;
  handlers_->sample = nullptr;
}

void CaptureGraph::setSampleHandler(SampleHandler handler) {
  std::lock_guard lock(handlers_->mutex);
  handlers_->sample = std::move(handler);
}

void CaptureGraph::setVideoSizeHandler(std::function<void(uint16_t, uint16_t)> handler) {
  std::lock_guard lock(handlers_->mutex);
  handlers_->videoSize = std::move(handler);
}

void CaptureGraph::activate() {
  // A moniker set while a source is open takes effect only after deactivate().
  if (source_) return;
  if (moniker_.empty()) throw CaptureError("The capture filter has no device");
  for (const auto& backend : activeBackends()) {
    // Backends are asked in list order and the first that opens the moniker wins.
    if (auto source = backend->open(moniker_)) {
      source_ = std::move(source);
      return;
    }
  }
  throw CaptureError("No capture device is behind the moniker \"" + moniker_ + "\"");
}

void CaptureGraph::deactivate() {
  stop();
  rendered_ = false;
  source_.reset();
}

// The device stays open with its format, but run() refuses until renderPreviewStream() is called
// again.
void CaptureGraph::clear() {
  stop();
  rendered_ = false;
}

std::vector<MediaType> CaptureGraph::firstPinMediaTypes() {
  if (!source_) throw CaptureError("The capture filter has no pins");
  return source_->mediaTypes();
}

bool CaptureGraph::setFormat(const MediaType& type) {
  if (!source_ || running_) return false;
  return source_->setFormat(type);
}

bool CaptureGraph::renderPreviewStream() {
  if (!source_) return false;
  // Reflects the format in effect now, so call this after setFormat().
  rendered_ = source_->canConvert();
  return rendered_;
}

bool CaptureGraph::run() {
  if (running_) return true;
  if (!source_ || !rendered_) return false;
  if (!source_->startStreaming()) return false;
  // Cleared before the thread exists; a flag left from the last stop() would end the new loop at
  // once.
  stopRequested_ = false;
  running_ = true;
  streaming_ = std::thread([this] { streamingLoop(); });
  return true;
}

void CaptureGraph::stop() {
  if (!running_) return;
  stopRequested_ = true;
  // Joined before stopStreaming(), so the device is not stopped in the middle of a readPicture().
  if (streaming_.joinable() && streaming_.get_id() != std::this_thread::get_id()) streaming_.join();
  source_->stopStreaming();
  running_ = false;
}

std::vector<DeviceControl> CaptureGraph::deviceControls() {
  if (source_) return source_->controls();
  if (moniker_.empty()) throw CaptureError("The capture filter has no device");
  // While inactive, the device is opened just for this query and closed again on return.
  for (const auto& backend : activeBackends())
    if (auto source = backend->open(moniker_)) return source->controls();
  throw CaptureError("No capture device is behind the moniker \"" + moniker_ + "\"");
}

// Unlike deviceControls(), reports a missing device with false instead of throwing.
bool CaptureGraph::setDeviceControl(uint32_t id, int32_t value) {
  if (source_) return source_->setControl(id, value);
  for (const auto& backend : activeBackends())
    if (auto source = backend->open(moniker_)) return source->setControl(id, value);
  return false;
}

void CaptureGraph::streamingLoop() {
  // The handler is fixed while the graph runs.
  SampleHandler handler;
  {
    std::lock_guard lock(handlers_->mutex);
    handler = handlers_->sample;
  }
  // Reused for each picture to keep its buffer, so the pointer given to the handler is good only
  // during that call.
  Picture picture;
  int reportedWidth = 0, reportedHeight = 0;
  const auto start = std::chrono::steady_clock::now();
  while (!stopRequested_) {
    // The 50 ms limit lets the loop see a stop request even when no pictures arrive.
    ReadResult result = source_->readPicture(picture, 50);
    if (result == ReadResult::Timeout) continue;
    // Ends the loop only; running_ stays true until the owner calls stop().
    if (result == ReadResult::Failed) break;
    // The reported size starts at 0 x 0, so the first real picture posts its size too.
    if (picture.width != reportedWidth || picture.height != reportedHeight) {
      reportedWidth = picture.width;
      reportedHeight = picture.height;
      // Weak, so a call still queued does not keep the handlers alive after the graph.
      std::weak_ptr<Handlers> weak = handlers_;
      auto w = uint16_t(reportedWidth), h = uint16_t(reportedHeight);
      if (poster_)
        poster_([weak, w, h] {
          auto handlers = weak.lock();
          if (!handlers) return;
          std::function<void(uint16_t, uint16_t)> sizeHandler;
          {
            std::lock_guard lock(handlers->mutex);
            sizeHandler = handlers->videoSize;
          }
          if (sizeHandler) sizeHandler(w, h);
        });
    }
    // Seconds since the loop began, taken after the read; independent of picture.timeUs.
    const double sampleTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (handler) handler(sampleTime, picture.bgr.data(), picture.bgr.size(), picture.width, picture.height);
    preview_.deliver(picture);
  }
}

}  // namespace velmo::capture
