"""System audio through the agent program: a tone played into a private sound server reaches
the viewer as raw PCM, after an audio codec request as Opus that decodes to the same tone, and
as PCM again once the viewer asks for it; without a sound server the agent streams video and
no audio."""

import time

import av
import numpy as np
import pytest

from conftest import AGENT_FPS, STEP_TIMEOUT, http_url, next_of, video_frames, watch
from sound_server import RATE, TONE_HZ, SoundServer

SCREEN = (640, 480)


def peak_frequency(samples):
    """The frequency with the most power, to a fraction of a hertz (zero-padded FFT)."""
    window = np.hanning(len(samples))
    size = 16 * len(samples)
    spectrum = np.abs(np.fft.rfft(samples * window, size))
    return np.argmax(spectrum) * RATE / size


@pytest.fixture
def sound_server(tmp_path, monkeypatch):
    folder = tmp_path / "pulse"
    folder.mkdir()
    server = SoundServer(folder)
    # The agents started in the test reach this server and no other.
    monkeypatch.setenv("PULSE_SERVER", server.address)
    yield server
    server.stop()


def loud(samples):
    return np.max(np.abs(samples)) > 0.1


def pcm_tone(viewer, seconds):
    """Left-channel samples of `seconds` of loud PCM, checking each frame's format."""
    collected = []
    deadline = time.monotonic() + STEP_TIMEOUT
    while sum(map(len, collected)) < seconds * RATE:
        frame = next_of(viewer, "audio_frame", deadline - time.monotonic())
        assert (frame["sample_rate"], frame["channels"]) == (RATE, 2)
        samples = np.frombuffer(frame["pcm"], dtype="<f4")
        assert len(samples) == 480 * 2  # 10 ms
        if loud(samples):
            collected.append(samples[0::2])
    return np.concatenate(collected)


def opus_tone(viewer, packets):
    """Left-channel samples decoded from `packets` Opus frames, after the first one."""
    decoder = av.CodecContext.create("opus", "r")
    decoder.sample_rate = RATE
    decoder.layout = "stereo"
    decoded = []
    deadline = time.monotonic() + STEP_TIMEOUT
    while len(decoded) < packets:
        message = next_of(viewer, "opus_frame", deadline - time.monotonic())
        assert (message["sample_rate"], message["channels"]) == (RATE, 2)
        frames = decoder.decode(av.Packet(message["packet"]))
        assert [f.samples for f in frames] == [960]  # 20 ms a packet
        decoded.append(frames[0].to_ndarray()[0])
    return np.concatenate(decoded[5:])  # past the codec's start-up


def test_tone_reaches_the_viewer_as_pcm_then_as_opus_and_as_pcm_again(sound_server,
                                                                      start_agent, relay):
    agent = start_agent(http_url(relay))
    viewer = watch(relay)
    agent.wait_log("ScreenCaptureKit audio capture started")
    sound_server.play_tone()

    pcm = pcm_tone(viewer, 0.5)
    assert abs(peak_frequency(pcm) - TONE_HZ) < 5

    viewer.send_audio_codec(1)
    agent.wait_log("Opus encoder ready: 48000 Hz, 2 ch, 960-sample frames")
    decoded = opus_tone(viewer, 30)
    assert loud(decoded)
    assert abs(peak_frequency(decoded) - TONE_HZ) < 5

    viewer.send_audio_codec(0)
    pcm = pcm_tone(viewer, 0.2)
    assert abs(peak_frequency(pcm) - TONE_HZ) < 5


def test_without_a_sound_server_the_agent_streams_video_and_no_audio(tmp_path, monkeypatch,
                                                                     painter, start_agent, relay):
    painter.cmd(f"animate {AGENT_FPS}")
    monkeypatch.setenv("PULSE_SERVER", "unix:" + str(tmp_path / "nobody"))
    agent = start_agent(http_url(relay))
    viewer = watch(relay)
    agent.wait_log("Audio: no shareable content for SCStream")
    video_frames(viewer, 3)
    viewer.send_audio_codec(1)
    kinds = {viewer.recv_message(STEP_TIMEOUT)["type"] for _ in range(2 * AGENT_FPS)}
    assert "video_frame" in kinds
    assert not kinds & {"audio_frame", "opus_frame"}
