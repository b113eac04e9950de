#ifndef WWE_ENGINE_H
#define WWE_ENGINE_H
/*
 * The whole engine in one call: every layer's stored-object definitions and element types
 * (the front end, the search with its post-qualification filters, the nets, the export's
 * "convert-embed" and the adaptation layer), so that dfRegisterAll, and with it every session
 * created afterwards, knows all 53 element types a model may hold. Programs that load models
 * (the voice thread, the tools) call it once before their first session.
 */

#ifdef __cplusplus
extern "C" {
#endif

/* Idempotent and thread-safe; 0, or 1 when a layer refused. */
int wweEngineInstall(void);

#ifdef __cplusplus
}
#endif

#endif /* WWE_ENGINE_H */
