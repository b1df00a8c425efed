// What harkwell's capture stream asks the server for.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>

#include "linux/pipewire/pipewire_api.h"
#include "linux/tool/link_table.h"

inline constexpr uint32_t kCaptureRate = 48000;

// The format Harkwell writes: signed 16-bit little-endian, 48000 Hz, front
// left and front right.
inline const spa_pod* BuildPcmFormat(spa_pod_builder* builder) {
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_S16_LE;
    info.rate = kCaptureRate;
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    return BuildRawAudioFormat(builder, info);
}

// How many buffers the capture stream keeps between the server and its node.
// The node takes each buffer in the cycle that fills it and gives it back at
// once, so most are spare: they are slack for a data thread held up for a
// cycle or two on a busy machine. (The converter's own maximum is 32; left
// to itself it picks 2.)
inline constexpr int kCaptureBuffers = 32;

inline const spa_pod* BuildCaptureBuffers(spa_pod_builder* builder) {
    return BuildBuffersParam(builder, kCaptureBuffers);
}

// The capture node's input ports: one per position of kCaptureChannels, so
// that what a stream plays on a surround sink arrives whole and the node's
// own converter downmixes it to the stereo above.
inline const spa_pod* BuildCapturePortConfig(spa_pod_builder* builder) {
    spa_audio_info_raw positions{};
    positions.rate = kCaptureRate;
    positions.channels = static_cast<uint32_t>(std::size(kCaptureChannels));
    static_assert(std::size(kCaptureChannels) <= SPA_AUDIO_MAX_CHANNELS);
    for (size_t i = 0; i < std::size(kCaptureChannels); ++i) {
        positions.position[i] = AudioChannelPosition(std::string(kCaptureChannels[i]).c_str());
    }
    return BuildDspPortConfig(builder, SPA_DIRECTION_INPUT, positions);
}
