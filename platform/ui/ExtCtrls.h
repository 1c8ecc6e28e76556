// Panels, images and the window timer.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ui/Controls.h"

namespace vcl {

enum TPanelBevel : uint8_t { bvNone, bvLowered, bvRaised, bvSpace };

class TPanel : public TWinControl {
  RTL_CLASS(TPanel, TWinControl)
 public:
  explicit TPanel(rtl::TComponent* owner);

  TPanelBevel BevelOuter() const { return bevelOuter_; }
  void SetBevelOuter(TPanelBevel value);
  // Where the caption stands (centred by default).
  TAlignment Alignment() const { return alignment_; }
  void SetAlignment(TAlignment value);

 protected:
  void CaptionChanged() override;

 private:
  TPanelBevel bevelOuter_ = bvRaised;
  TAlignment alignment_ = taCenter;
};

class TImage : public TControl {
  RTL_CLASS(TImage, TControl)
 public:
  explicit TImage(rtl::TComponent* owner);

  // Loads a picture (BMP, JPEG, PNG, GIF); false, and the picture cleared, when the file
  // cannot be read as one.
  bool LoadFromFile(const std::string& fileName);
  void Clear();
  bool Empty() const { return pictureWidth_ == 0; }
  int PictureWidth() const { return pictureWidth_; }
  int PictureHeight() const { return pictureHeight_; }
  bool Stretch() const { return stretch_; }
  void SetStretch(bool value);
  bool Center() const { return center_; }
  void SetCenter(bool value);

 private:
  void ApplyPicture();
  int pictureWidth_ = 0;
  int pictureHeight_ = 0;
  bool stretch_ = false;
  bool center_ = false;
};

struct TTimerPeer;
struct TTimerPeerDeleter {
  void operator()(TTimerPeer* peer) const;
};

// A timer of the window thread: while Enabled and Interval is above 0 it fires OnTimer
// every Interval milliseconds, when messages are processed. Made and used on the window
// thread only; the application object must exist.
class TTimer : public rtl::TComponent {
  RTL_CLASS(TTimer, rtl::TComponent)
 public:
  explicit TTimer(rtl::TComponent* owner);
  ~TTimer() override;

  bool Enabled() const { return enabled_; }
  void SetEnabled(bool value);
  uint32_t Interval() const { return interval_; }
  void SetInterval(uint32_t value);
  // Whether the timer runs now (Enabled and an interval).
  bool Running() const;

  TNotifyEvent OnTimer;

  // Fires OnTimer as the timer does.
  virtual void Timer();

 private:
  void UpdateTimer();
  std::unique_ptr<TTimerPeer, TTimerPeerDeleter> peer_;
  bool enabled_ = true;
  uint32_t interval_ = 1000;
};

}  // namespace vcl
