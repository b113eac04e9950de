/* The net interface compiles as strict C99 and links from C. */
#include "wakeword/frontend/wwe_dnn.h"

int wweDnnCApiCheck(void);

int wweDnnCApiCheck(void) {
  const int16_t x[1] = {4096};
  const int8_t w[1] = {127};
  DotS16S8Fn kernel = dotS16S8Select(0);
  return kernel(x, w, 1, 512) == 4064 && expQ(0) == 4096;
}
