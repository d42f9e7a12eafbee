#pragma once
// The stand-ins of every sibling module a title needs, offered the way a host offers them: the
// module's own interfaces to the host provider (taken at Attach) and the launch-time ones to the
// controls object.
#include "host/standins/audio_output.h"
#include "host/standins/graphics_control.h"
#include "host/standins/interface_map.h"
#include "host/standins/ui.h"
#include "host/standins/xam_title.h"

namespace kiv::host {

class StandinGraphicsSystem final : public gpu::IGraphicsSystem {};

struct StandinSiblings {
  StandinXam xam;
  StandinUI ui;
  StandinInput input;
  StandinAudioOutput audio;
  StandinGraphicsSystem graphics_system;
  StandinGraphicsControl graphics;

  struct Choice {
    bool audio = true;
    bool graphics = true;
  };

  void Offer(InterfaceMap& host, InterfaceMap& controls, Choice choice) {
    host.Add<xam::IXAMLanguage>(&xam);
    host.Add<xam::IXAMTitleLifecycle>(&xam);
    host.Add<xam::IXAMTitleServices>(&xam);
    host.Add<ui::IUISystem>(&ui);
    host.Add<hid::IInputSystem>(&input);
    host.Add<gpu::IGraphicsSystem>(&graphics_system);
    controls.Add<ui::IUISystem>(&ui);
    controls.Add<ui::IUIControl>(&ui);
    controls.Add<hid::IInputSystem>(&input);
    if (choice.audio) {
      host.Add<apu::IAudioSystem>(&audio);
      controls.Add<apu::IAudioSystem>(&audio);
    }
    if (choice.graphics) controls.Add<gpu::IGraphicsControl>(&graphics);
  }
  void Offer(InterfaceMap& host, InterfaceMap& controls) { Offer(host, controls, Choice{}); }
};

}  // namespace kiv::host
