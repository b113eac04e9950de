/* The net, feature-context and element interfaces compile as strict C99 and link from C. */
#include "wakeword/frontend/wwe_denoise.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/frontend/wwe_elements.h"
#include "wakeword/frontend/wwe_fcontext.h"
#include "wakeword/frontend/wwe_feature_kinds.h"
#include "wakeword/frontend/wwe_modfeature.h"

int wweDnnCApiCheck(void);

int wweDnnCApiCheck(void) {
  const int16_t x[1] = {4096};
  const int8_t w[1] = {127};
  DotS16S8Fn kernel = dotS16S8Select(0);
  /* Storing the address makes the linker resolve d51cl; the function itself is not called here. */
  WweRC (*registration)(void) = d51cl;
  /* The kernel's expected value is 4096 * 127 * 512 / 65536 = 4064. The null arguments must be
     refused with fixed results. */
  return kernel(x, w, 1, 512) == 4064 && expQ(0) == 4096 && registration != 0 &&
         fcontextCheck(0) == 1 && imfccddCreate(0) == 0 && pmvdrCreate(0) == 0 && fpmvdrCreate(0) == 0 &&
         denoiseCreate(0) == 0 && modfeatureGetInfo(0, 0) == 0xFFFFFFFFu;
}
