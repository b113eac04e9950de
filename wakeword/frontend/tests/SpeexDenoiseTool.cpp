// wwe-speex-denoise: speexdsp's preprocessor with only its denoiser on, over raw 16 kHz int16
// samples in frames of 256, as the anchor the spectral denoiser's reference test prints beside
// its own figures.
//   wwe-speex-denoise in.i16 out.i16
#include <speex/speex_preprocess.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: wwe-speex-denoise in.i16 out.i16\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<spx_int16_t> x(bytes.size() / 2);
  std::copy(bytes.data(), bytes.data() + x.size() * 2, reinterpret_cast<char*>(x.data()));
  constexpr int kFrame = 256;
  SpeexPreprocessState* st = speex_preprocess_state_init(kFrame, 16000);
  int on = 1, off = 0;
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  for (size_t at = 0; at + kFrame <= x.size(); at += kFrame) speex_preprocess_run(st, x.data() + at);
  speex_preprocess_state_destroy(st);
  std::ofstream(argv[2], std::ios::binary).write(reinterpret_cast<const char*>(x.data()),
                                                 static_cast<std::streamsize>(x.size() * 2));
  return 0;
}
