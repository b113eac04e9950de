#!/usr/bin/python3
"""The cepstral feature kinds held to numpy, scipy and torchaudio.

Usage: feature_kind_reference.py WWE_FEATURE_CHECK WWE_MODEL WWE_SPEEX_DENOISE|- WORK_DIR

1. IMFCCDD over espeak-ng speech (sox to 16 kHz, a little dither so that no channel is empty),
   with each of its three compressions and both input scalings, against a float pipeline over
   the same tables: np.fft.rfft of the pre-emphasised, windowed frame, the same Q15 filters,
   the power law as a**0.33 or 1024 ln, the same cepstral matrix and lifter (a matrix product),
   the capped centred running mean, and the deltas and delta-deltas from torchaudio's
   compute_deltas. Per-coefficient Pearson >= 0.98 for statics, >= 0.95 for deltas.
2. Integer PMVDR over the same speech against numpy and scipy on the same warp table: the
   power spectrum of the same analysis window, the warped autocorrelation by np.fft.irfft, the
   predictor by scipy.linalg.solve_toeplitz (Levinson), the MVDR formula, the log spectrum and
   np.fft.irfft for the cepstrum: Pearson >= 0.95 for c1..c12. The voicing feature of a sox
   200 Hz sawtooth is above that of sox white noise.
3. psd-magphase -> psdmag-denoise (a model built and run by wwe-model) on espeak-ng speech
   after a second of sox pink noise, mixed at 5 dB SNR: the noise-only frames after the first
   second attenuated by at least 8 dB and the speech frames' energy lost at most 3 dB (numpy on
   the dumped magnitudes), with speexdsp's denoiser on the same mixture printed beside.
4. A modfeature built by wwe-model from JSON (psd-magphase -> psdfilter-mel with its setting
   maps): get info 6 and 7 equal the first eight hexadecimal digits of sha1sum over the stored
   bytes, and its features and log energies equal a run of the same model by wwe-model.
5. Float PMVDR against numpy in double precision over the same tables (the same road as 2 with
   the float kind's log energy, level and normalisation): within 1e-3 of each frame's largest
   coefficient on c0..c12, Pearson >= 0.95 against the integer twin on c1..c12, and a "FRAME"
   trace that prints the traced frame and leaves every value unchanged.
Exits 1 on the first disagreement; 77 when espeak-ng, sox or torchaudio is missing.
"""

import json
import math
import os
import shutil
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from feature_batch import Batch  # noqa: E402
from speech_samples import espeak_speech  # noqa: E402

CHECK, MODEL, SPEEX, WORK = sys.argv[1:5]
os.makedirs(WORK, exist_ok=True)
failures = []
BATCH = Batch(CHECK, WORK)
later = BATCH.later


def path(name):
    return os.path.join(WORK, name)


def tool(*args):
    return subprocess.run([str(a) for a in args], check=True)


def expect(ok, what):
    print(("ok    " if ok else "FAIL  ") + what)
    if not ok:
        failures.append(what)


def pearson_rows(a, b):
    return np.array([np.corrcoef(a[:, i], b[:, i])[0, 1] for i in range(a.shape[1])])


# ---------------------------------------------------------------------------------------------
# 1. IMFCCDD


def imfccdd_reference(x, prefix, compression, Q, L=400, S=160, N=512, mean_window=100):
    import torch
    import torchaudio.functional as F
    window = np.fromfile(path(prefix + "-window.u16"), np.uint16).astype(float) / 65536
    first = np.fromfile(path(prefix + "-firstbins.u16"), np.uint16).astype(int)
    ranges = np.fromfile(path(prefix + "-ranges.u16"), np.uint16).astype(int).reshape(-1, 2)
    weights = np.fromfile(path(prefix + "-weights.u16"), np.uint16).astype(float) / 32768
    C = len(first)
    matrix = np.fromfile(path(prefix + "-matrix.i16"), np.int16).astype(float).reshape(Q, C) / 256
    lifter = np.fromfile(path(prefix + "-lifter.i16"), np.int16).astype(float) / 256
    bank = np.zeros((N // 2 + 1, C))
    for j in range(C):
        lo, hi = ranges[j]
        bank[first[j]:first[j] + hi - lo + 1, j] = weights[lo:hi + 1]
    xf = x.astype(float)
    frames = (len(x) - L) // S + 1
    cep = np.zeros((frames, Q))
    for k in range(frames):
        seg = xf[k * S:k * S + L]
        prev = np.concatenate([[xf[k * S - 1] if k > 0 else 0.0], seg[:-1]])
        y = (seg - 31785 / 32768 * prev) * window
        power = np.abs(np.fft.rfft(y, N)) ** 2
        sums = bank.T @ power
        comp = (1024 * sums) ** 0.33 if compression == "power" else 1024 * np.log(np.maximum(sums, 1e-3))
        cep[k] = (matrix @ comp) * lifter
    mean = np.zeros(Q)
    statics = np.zeros_like(cep)
    for k in range(frames):
        f = k if k < mean_window else mean_window + 1
        mean = (cep[k] + f * mean) / (f + 1)
        statics[k] = cep[k] - mean
    c = torch.from_numpy(cep.T.copy())
    deltas = F.compute_deltas(c, win_length=5)
    delta_deltas = F.compute_deltas(deltas, win_length=5)
    return statics, deltas.numpy().T, delta_deltas.numpy().T


def imfccdd(x):
    rng = np.random.default_rng(5)
    Q, C = 13, 23
    cases = []
    for compression, fixed, level in (("table", 0, 1.0), ("interp", 0, 1.0), ("interp", 1, 1.0), ("power", 0, 0.05)):
        name = "imfccdd-%s-%d" % (compression, fixed)
        signal = np.clip(np.round(x * level + rng.integers(-3, 4, len(x))), -32768, 32767).astype(np.int16)
        signal.tofile(path(name + ".i16"))
        later("imfccdd-config", compression, fixed, C, Q, path(name + ".rec"), path(name))
        later("imfccdd", path(name + ".rec"), path(name + ".i16"), path(name + "-frames.i16"),
              path(name + "-energy.i16"))
        cases.append((name, compression, level, signal))
    yield  # the batch runs
    for name, compression, level, signal in cases:
        got = np.fromfile(path(name + "-frames.i16"), np.int16).astype(float).reshape(-1, 3 * Q)
        statics, deltas, delta_deltas = imfccdd_reference(signal, name, compression, Q)
        n = min(len(got), len(statics))
        saturated = np.mean(np.abs(got[:n]) >= 32767)
        # Judged on the frames that hold speech: in the dither between utterances the input
        # scaling without a fixed range leaves the windowed samples a few units wide.
        rms = np.array([np.sqrt(np.mean(signal[k * 160:k * 160 + 400].astype(float) ** 2)) for k in range(n)])
        speech_frames = rms > 30 * level
        rs = pearson_rows(got[:n][speech_frames, :Q], statics[:n][speech_frames])
        rd = pearson_rows(got[:n][speech_frames, Q:2 * Q], deltas[:n][speech_frames])
        rdd = pearson_rows(got[:n][speech_frames, 2 * Q:], delta_deltas[:n][speech_frames])
        print("      %s: %d frames (%d of speech), saturated %.4f; Pearson statics min %.4f, deltas min %.4f, "
              "delta-deltas min %.4f" % (name, n, np.sum(speech_frames), saturated, rs.min(), rd.min(), rdd.min()))
        expect(n == len(statics) and rs.min() >= 0.98 and rd.min() >= 0.95 and rdd.min() >= 0.95,
               "IMFCCDD %s follows numpy and torchaudio (statics %.4f >= 0.98, deltas %.4f and %.4f >= 0.95)"
               % (name, rs.min(), rd.min(), rdd.min()))


# ---------------------------------------------------------------------------------------------
# 2. Integer PMVDR


def pmvdr_reference(x, prefix, L=400, S=160, N=512, K=256, p=24, B=12):
    import scipy.linalg
    half = np.fromfile(path(prefix + "-window.i16"), np.int16).astype(float) / 32768
    w = np.array([half[min(i, L - 1 - i)] for i in range(L)])
    lower = np.fromfile(path(prefix + "-lower.u16"), np.uint16).astype(int)
    upper = np.fromfile(path(prefix + "-upper.u16"), np.uint16).astype(int)
    position = np.fromfile(path(prefix + "-positions.u32"), np.uint32).astype(float) / 32768
    xf = x.astype(float)
    frames = (len(x) - L) // S + 1
    out = np.zeros((frames, B + 1))
    alpha = math.floor(0.5 + 0.97 * 32768) / 32768
    for k in range(frames):
        seg = xf[k * S:k * S + L]
        prev = np.concatenate([[xf[k * S - 1] if k > 0 else 0.0], seg[:-1]])
        power = np.abs(np.fft.rfft((seg - alpha * prev) * w, N)) ** 2
        power[N // 2] = 0
        warped = power[lower] + (power[upper] - power[lower]) * (position - lower)
        r = np.fft.irfft(warped, N)
        column = r[:p].copy()
        column[0] *= 8233 / 8192
        a = np.concatenate([[1.0], scipy.linalg.solve_toeplitz(column, -r[1:p + 1])])
        mu = np.array([sum((p + 1 - j - 2 * i) * a[i] * a[i + j] for i in range(p - j + 1)) for j in range(p + 1)])
        sequence = np.zeros(K)
        sequence[:2 * p + 1] = np.concatenate([mu[:0:-1], mu])
        denominator = np.abs(np.fft.rfft(sequence)) ** 2
        mean_power = max(np.sum(power[1:]) / (N * L / 2), 1e-10)
        level = np.sum(denominator) / ((2 * p + 1) * K / 2)
        scale = mean_power / math.log10(level) if level >= 1.00000001 else mean_power / 1e-10
        out[k] = np.fft.irfft(np.log(1 + scale * denominator), K)[:B + 1]
    return out


def pmvdr(x):
    B = 12
    later("pmvdr-config", 2, path("pmvdr.rec"), path("pmvdr"))
    rng = np.random.default_rng(9)
    signal = np.clip(np.round(x + rng.integers(-3, 4, len(x))), -32768, 32767).astype(np.int16)
    signal.tofile(path("pmvdr.i16"))
    later("pmvdr", path("pmvdr.rec"), path("pmvdr.i16"), path("pmvdr-frames.i16"), path("pmvdr-energy.i16"))
    tones = (("sawtooth", ["sawtooth", "200"]), ("noise", ["whitenoise"]))
    for name, synth in tones:
        wav = path("pmvdr-%s.wav" % name)
        tool("sox", "-n", "-r", "16000", "-b", "16", "-c", "1", wav, "synth", "1", *synth, "vol", "0.5")
        import scipy.io.wavfile
        rate, data = scipy.io.wavfile.read(wav)
        data.astype(np.int16).tofile(path("pmvdr-%s.i16" % name))
        later("pmvdr", path("pmvdr.rec"), path("pmvdr-%s.i16" % name), path("pmvdr-%s-frames.i16" % name),
              path("pmvdr-%s-energy.i16" % name))
    yield  # the batch runs
    got = np.fromfile(path("pmvdr-frames.i16"), np.int16).astype(float).reshape(-1, B + 3)
    ref = pmvdr_reference(signal, "pmvdr")
    n = min(len(got), len(ref))
    rms = np.array([np.sqrt(np.mean(signal[k * 160:k * 160 + 400].astype(float) ** 2)) for k in range(n)])
    speech_frames = rms > 30
    r = pearson_rows(got[:n][speech_frames, 1:B + 1], ref[:n][speech_frames, 1:B + 1])
    print("      PMVDR: %d frames (%d of speech); Pearson c1..c12 %s" % (n, np.sum(speech_frames), np.round(r, 4)))
    expect(n == len(ref) and r.min() >= 0.95,
           "integer PMVDR follows numpy and scipy's Levinson on the same warp table (Pearson c1..c12 min %.4f >= 0.95)"
           % r.min())

    voicing = {}
    for name, synth in tones:
        frames = np.fromfile(path("pmvdr-%s-frames.i16" % name), np.int16).astype(float).reshape(-1, B + 3)
        voicing[name] = np.mean(frames[:, B + 1])
    print("      PMVDR voicing: sawtooth %.1f, white noise %.1f" % (voicing["sawtooth"], voicing["noise"]))
    expect(voicing["sawtooth"] > voicing["noise"],
           "PMVDR voicing of a 200 Hz sawtooth (%.1f) is above that of white noise (%.1f)"
           % (voicing["sawtooth"], voicing["noise"]))


# ---------------------------------------------------------------------------------------------
# 3. Spectral denoise


def spectra(runs):
    """Frame energies of each run's samples through psd-magphase (and psdmag-denoise with the
    run's settings, unless None): runs (name, settings, samples), each a chain of its own in one
    model, built and run once; chain <name> has channels <name>in -> <name>mag, <name>shift."""
    import scipy.io.wavfile
    elements, connections, inputs, outputs, args = [], [], [], [], []
    for name, denoise_settings, samples in runs:
        elements.append({"type": "psd-magphase", "name": name + "ps", "settings": {
            "config": {"record": "denoise-psd.rec"}, "allow-flushing": 0, "use-phase": 0}})
        connections.append([name + "in", name + "ps.audio-pcm"])
        last = name + "ps"
        if denoise_settings is not None:
            elements.append({"type": "psdmag-denoise", "name": name + "dn", "settings": denoise_settings})
            connections += [[last + ".magnitude", name + "dn.magnitude"], [last + ".right-shift", name + "dn.right-shift"]]
            last = name + "dn"
        connections += [[last + ".magnitude", name + "mag"], [last + ".right-shift", name + "shift"]]
        inputs.append(name + "in")
        outputs += [name + "mag", name + "shift"]
        wav = path("denoise-%s.wav" % name)
        scipy.io.wavfile.write(wav, 16000, samples.astype(np.int16))
        args += ["--input", "%sin=%s" % (name, wav),
                 "--dump", "%smag=%s:uint32" % (name, path("denoise-%s-mag.npy" % name)),
                 "--dump", "%sshift=%s:int16" % (name, path("denoise-%s-shift.npy" % name))]
    description = {"inputs": inputs, "outputs": outputs, "elements": elements, "connections": connections}
    with open(path("denoise.json"), "w") as f:
        json.dump(description, f)
    tool(MODEL, "build", path("denoise.json"), "-o", path("denoise.wwe"))
    tool(MODEL, "run", path("denoise.wwe"), *args)
    energies = {}
    for name, _, _ in runs:
        shift = np.load(path("denoise-%s-shift.npy" % name)).astype(float)
        mag = np.load(path("denoise-%s-mag.npy" % name)).astype(float).reshape(len(shift), -1)
        energies[name] = np.sum(mag, axis=1) * 2.0 ** shift
    return energies


def figures(clean, out, noisy, first_second):
    """Attenuation of the noise-only frames and loss of the speech frames, in dB."""
    n = min(len(clean), len(out), len(noisy))
    clean, out, noisy = clean[:n], out[:n], noisy[:n]
    frames = np.arange(n)
    noise_only = (clean <= np.max(clean) * 1e-5) & (frames >= first_second)
    speech = clean >= np.max(clean) * 1e-2
    attenuation = 10 * math.log10(np.sum(noisy[noise_only]) / np.sum(out[noise_only]))
    loss = 10 * math.log10(np.sum(clean[speech]) / np.sum(out[speech]))
    return attenuation, loss


def denoise(x):
    import scipy.io.wavfile
    later("psd-config", 16000, 0.97, 32, 16, path("denoise-psd.rec"))
    yield  # the batch runs
    lead = np.zeros(16000, np.int16)
    speech = np.concatenate([lead, x]).astype(float)
    pink = path("pink.wav")
    tool("sox", "-n", "-r", "16000", "-b", "16", "-c", "1", pink, "synth", "%.3f" % (len(speech) / 16000.0),
         "pinknoise", "vol", "0.3")
    rate, noise = scipy.io.wavfile.read(pink)
    noise = noise[:len(speech)].astype(float)
    active = speech[16000:]
    gain = math.sqrt(np.mean(active ** 2) / np.mean(noise[16000:] ** 2) / 10 ** (5 / 10))
    mixture = np.clip(np.round(speech + gain * noise), -32768, 32767)
    ours = {"vector-size": 256, "min-gain": 0.02, "min-zeta": 0.01}
    runs = [("clean", None, speech), ("noisy", None, mixture), ("out", ours, mixture)]
    if SPEEX != "-":
        mixture.astype(np.int16).tofile(path("denoise-mixture.i16"))
        tool(SPEEX, path("denoise-mixture.i16"), path("denoise-speex.i16"))
        runs.append(("speex", None, np.fromfile(path("denoise-speex.i16"), np.int16)))
    energies = spectra(runs)
    clean, noisy, out = energies["clean"], energies["noisy"], energies["out"]
    attenuation, loss = figures(clean, out, noisy, 16000 // 256)
    line = "      psdmag-denoise: noise-only frames -%.1f dB, speech frames lose %.2f dB" % (attenuation, loss)
    if SPEEX != "-":
        s_att, s_loss = figures(clean, energies["speex"], noisy, 16000 // 256)
        line += "; speexdsp: -%.1f dB, %.2f dB" % (s_att, s_loss)
    print(line)
    expect(attenuation >= 8 and loss <= 3,
           "psdmag-denoise on speech in pink noise at 5 dB: noise-only frames -%.1f dB (>= 8), speech loses %.2f dB (<= 3)"
           % (attenuation, loss))


# ---------------------------------------------------------------------------------------------
# 4. Modfeature


def modfeature(x):
    later("psd-config", 16000, 0.97, 25, 10, path("mf-psd.rec"))
    later("mel-config", "bins", 23, 20, 7600, 512, path("mf-mel.rec"))
    yield  # the batch runs
    maps = [{"name": name, "setting": name, "targets": [target]} for name, target in (
        ("samples-per-second", "ps.samples-per-second"), ("frame-size-ms", "ps.frame-size-ms"),
        ("window-size-ms", "ps.window-size-ms"), ("output-element-size", "mel.output-element-size"),
        ("output-elements-per-frame", "mel.output-elements-per-frame"), ("allow-flushing", "ps.allow-flushing"))]
    maps += [{"name": "frame-extra", "setting": "vector-size"}, {"name": "audio-channels", "setting": "vector-size"}]
    description = {
        "inputs": ["audio-pcm"], "outputs": ["feature", "log-energy"],
        "elements": [
            {"type": "psd-magphase", "name": "ps", "settings": {"config": {"record": "mf-psd.rec"},
                                                                 "allow-flushing": 0, "use-phase": 0}},
            {"type": "psdfilter-mel", "name": "mel", "settings": {"config": {"record": "mf-mel.rec"},
                                                                   "use-log-energy": 1}}],
        "connections": [["audio-pcm", "ps.audio-pcm"], ["ps.magnitude", "mel.magnitude"],
                        ["ps.right-shift", "mel.right-shift"], ["mel.feature", "feature"],
                        ["mel.log-energy", "log-energy"]],
        "maps": maps, "settings": {"frame-extra": 2, "audio-channels": 1}}
    with open(path("mf.json"), "w") as f:
        json.dump(description, f)
    tool(MODEL, "build", path("mf.json"), "-o", path("mf.wwe"))
    x.tofile(path("mf-speech.i16"))
    info = subprocess.run([CHECK, "modfeature", path("mf.wwe"), path("mf-speech.i16"), path("mf-frames.i16"),
                           path("mf-energy.i16")], check=True, capture_output=True, text=True).stdout.split()
    digest = subprocess.run(["sha1sum", path("mf.wwe")], check=True, capture_output=True, text=True).stdout.split()[0]
    expected = (int(digest[0:4].upper(), 16), int(digest[4:8].upper(), 16))
    got = (int(info[6]), int(info[7]))
    expect(got == expected, "modfeature info 6 and 7 %04X %04X equal sha1sum's %s" % (got[0], got[1], digest[:8].upper()))
    tool(MODEL, "run", path("mf.wwe"), "--input", "audio-pcm=" + path("speech.wav"),
         "--dump", "feature=" + path("mf-direct.npy"), "--dump", "log-energy=" + path("mf-direct-energy.npy"))
    direct = np.load(path("mf-direct.npy")).reshape(-1, 23)
    frames = np.fromfile(path("mf-frames.i16"), np.int16).reshape(-1, 23)
    energy, direct_energy = np.fromfile(path("mf-energy.i16"), np.int16), np.load(path("mf-direct-energy.npy"))
    n = min(len(direct), len(frames))
    expect(abs(len(direct) - len(frames)) <= 1 and n > 100 and np.array_equal(direct[:n], frames[:n])
           and np.array_equal(direct_energy[:n], energy[:n]),
           "modfeature features equal a direct run of the same elements (%d and %d frames)" % (len(frames), len(direct)))


# ---------------------------------------------------------------------------------------------
# 5. Float PMVDR


def fpmvdr_reference(x, prefix, L=400, S=160, N=512, K=256, p=24, B=12, cap=100):
    import scipy.linalg
    half = np.fromfile(path(prefix + "-half.f32"), np.float32).astype(float)
    w = np.array([half[min(i if i < len(half) else L - 1 - i, len(half) - 1)] for i in range(L)])
    lower = np.fromfile(path(prefix + "-lower.i16"), np.int16).astype(int)
    upper = np.fromfile(path(prefix + "-upper.i16"), np.int16).astype(int)
    position = np.fromfile(path(prefix + "-positions.f32"), np.float32).astype(float)
    xf = x.astype(float)
    frames = (len(x) - L) // S + 1
    D = B + 3
    out = np.zeros((frames, D))
    mean = np.zeros(D)
    counter = 0
    for k in range(frames):
        seg = xf[k * S:k * S + L]
        prev = np.concatenate([[xf[k * S - 1] if k > 0 else 0.0], seg[:-1]])
        power = np.abs(np.fft.rfft((seg - 0.97 * prev) * w, N)) ** 2
        mean_power = max(np.sum(power[1:]) / (L * N / 2), 1e-10)
        warped = power[lower] + (power[upper] - power[lower]) * (position - lower)
        r = np.fft.irfft(warped, N)
        column = r[:p].copy()
        column[0] *= 1.005
        a = np.concatenate([[1.0], scipy.linalg.solve_toeplitz(column, -r[1:p + 1])])
        mu = np.array([sum((p + 1 - j - 2 * i) * a[i] * a[i + j] for i in range(p - j + 1)) for j in range(p + 1)])
        sequence = np.zeros(K)
        sequence[:2 * p + 1] = np.concatenate([mu[:0:-1], mu])
        denominator = np.abs(np.fft.rfft(sequence)) ** 2
        level = np.sum(denominator) / ((2 * p + 1) * K / 2)
        scale = mean_power / math.log10(level) if level >= 1.00000001 else mean_power / 1e-10
        c = np.fft.irfft(np.log(0.1 + scale * denominator), K)[:D]
        c[0] = math.log(mean_power + 1)
        for l in range(B + 1):
            n = counter if counter < cap else cap + 1
            counter = min(counter + 1, cap)
            out[k, l] = c[l] - mean[l]
            mean[l] = (out[k, l] + mean[l] * n) / (n + 1)
        counter = min(counter + 2, cap)  # the voicing positions count too
    return out


def fpmvdr(x):
    B = 12
    later("fpmvdr-config", path("fpmvdr.rec"), path("fpmvdr"))
    later("fpmvdr", path("fpmvdr.rec"), path("pmvdr.i16"), path("fpmvdr-frames.f32"), path("fpmvdr-energy.f32"))
    # The integer twin with the float kind's normalisation (neither flag bit), on the same input.
    later("pmvdr-config", 0, path("pmvdr-twin.rec"), path("pmvdr-twin"))
    later("pmvdr", path("pmvdr-twin.rec"), path("pmvdr.i16"), path("pmvdr-twin-frames.i16"),
          path("pmvdr-twin-energy.i16"))
    yield  # the batch runs
    signal = np.fromfile(path("pmvdr.i16"), np.int16)  # the dithered speech of the integer twin
    got = np.fromfile(path("fpmvdr-frames.f32"), np.float32).astype(float).reshape(-1, B + 3)
    ref = fpmvdr_reference(signal, "fpmvdr")
    n = min(len(got), len(ref))
    error = np.max(np.abs(got[:n, :B + 1] - ref[:n, :B + 1]), axis=1) / np.max(np.abs(ref[:n, :B + 1]), axis=1)
    print("      float PMVDR vs numpy: %d frames, relative error median %.2e, max %.2e" % (n, np.median(error), np.max(error)))
    expect(n == len(ref) and np.max(error) <= 1e-3,
           "float PMVDR within 1e-3 of numpy's double-precision road on c0..c12 (max %.2e)" % np.max(error))

    integer = np.fromfile(path("pmvdr-twin-frames.i16"), np.int16).astype(float).reshape(-1, B + 3)
    rms = np.array([np.sqrt(np.mean(signal[k * 160:k * 160 + 400].astype(float) ** 2)) for k in range(n)])
    speech_frames = rms > 30
    r = pearson_rows(integer[:n][speech_frames, 1:B + 1], got[:n][speech_frames, 1:B + 1])
    print("      float vs integer PMVDR: Pearson c1..c12 %s" % np.round(r, 4))
    expect(r.min() >= 0.95, "float PMVDR follows its integer twin (Pearson c1..c12 min %.4f >= 0.95)" % r.min())

    env = dict(os.environ, FRAME="3")
    trace = subprocess.run([CHECK, "fpmvdr", path("fpmvdr.rec"), path("pmvdr.i16"), path("fpmvdr-traced.f32"),
                            path("fpmvdr-traced-energy.f32")], check=True, capture_output=True, text=True, env=env).stdout
    lines = trace.splitlines()
    traced = np.fromfile(path("fpmvdr-traced.f32"), np.float32)
    expect(len(lines) > 1000 and lines[0].startswith("float2 preEmphasis buf 0 ") and
           lines[-1].startswith("float2 output output %d " % (B + 2)) and
           np.array_equal(traced, got.astype(np.float32).ravel()),
           "a FRAME trace prints one frame (%d lines) and leaves every value unchanged" % len(lines))


def main():
    for program in ("espeak-ng", "sox"):
        if shutil.which(program) is None:
            print("skip: %s is not installed" % program)
            return 77
    try:
        import torch  # noqa: F401
        import torchaudio  # noqa: F401
    except ImportError:
        print("skip: torchaudio is not installed (python3-torchaudio)")
        return 77
    x = espeak_speech(WORK)
    # Each part queues its wwe-feature-check runs up to its yield; they run in one batch, then
    # the parts go on to their checks in order.
    parts = [imfccdd(x), pmvdr(x), denoise(x), modfeature(x), fpmvdr(x)]
    for part in parts:
        next(part)
    BATCH.run()
    for part in parts:
        next(part, None)
    if failures:
        print("%d failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
