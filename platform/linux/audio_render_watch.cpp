// The audio back end's watcher, none unless test support installs one.
#include "platform/linux/audio_render_watch.h"

#include <atomic>

namespace {

std::atomic<AudioRenderWatch*> g_watch{nullptr};

}  // namespace

void audio_render_set_watch(AudioRenderWatch* watch) { g_watch.store(watch, std::memory_order_release); }

AudioRenderWatch* audio_render_watch() { return g_watch.load(std::memory_order_acquire); }
