#ifndef WWE_ADAPT_H
#define WWE_ADAPT_H
/*
 * Adaptation layer of the wake-word engine (enrollment, task building). So far only the part
 * that the text-to-phones object needs: the adaptation object's last error and verbosity.
 * Plain C with C linkage.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AdaptObject {
  char* lastError; /* memAlloc copy of the last error text, or NULL */
  int verbosity;   /* above 0: errors are printed as "Error: %s\n" */
} AdaptObject;

#define ADAPT_ERROR_ARGUMENT 6

/* Records `text` as the object's last error (printed when verbosity is above 0). Without an
 * object the text is printed and 0 returned; a NULL text returns ADAPT_ERROR_ARGUMENT. */
int adaptError(AdaptObject* object, const char* text);
/* Frees the stored error text (the object itself is the caller's). */
void adaptObjectClear(AdaptObject* object);

#ifdef __cplusplus
}
#endif

#endif
