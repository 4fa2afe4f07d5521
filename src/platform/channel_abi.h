/* The plain C interface between the runner and the application module. Nothing but these structures,
 * function pointers, byte buffers and the toolkit's own view object passes between the two; neither side
 * sees the other's classes. */
#ifndef ZELVON_PLATFORM_CHANNEL_ABI_H
#define ZELVON_PLATFORM_CHANNEL_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Raised whenever a structure below changes shape. */
#define ZELVON_MODULE_ABI_VERSION 1u

/* The one symbol that the application module exports. */
#define ZELVON_APP_ENTRY_SYMBOL "zelvon_app_entry"

/* Answers one message. data/size are the answer; size 0 is the "not implemented" answer (no handler for
 * the channel). The bytes are only valid during the call. */
typedef void (*ZelvonReplyFn)(void* replyContext, const uint8_t* data, size_t size);

/* One side's end of the channels.
 * send: hands a message for the named channel (NUL-terminated UTF-8) to this side. The receiver copies what
 *   it needs and answers later, on the same thread but never inside send, by calling reply(replyContext, ...)
 *   exactly once, unless the sender has detached first.
 * detach: the other side is going away. The receiver answers nothing more to it and calls none of its
 *   functions again; calls that waited for the other side's answer get the "not implemented" answer. */
typedef struct ZelvonChannelPort {
    void* endpoint;
    void (*send)(void* endpoint, const char* channel, const uint8_t* data, size_t size, ZelvonReplyFn reply,
                 void* replyContext);
    void (*detach)(void* endpoint);
} ZelvonChannelPort;

/* What the runner gives the module's entry. */
typedef struct ZelvonEngineStart {
    uint32_t abiVersion; /* ZELVON_MODULE_ABI_VERSION */
    int argumentCount;   /* entry arguments: the command line after the program name, UTF-8 */
    const char* const* arguments;
    int viewWidth; /* first size of the view, in the toolkit's device-independent pixels */
    int viewHeight;
    ZelvonChannelPort runner; /* the runner's end of the channels */
} ZelvonEngineStart;

/* What the module's entry fills in. */
typedef struct ZelvonEngine {
    uint32_t abiVersion;
    void* engine;             /* the module's own state, passed back to the functions below */
    ZelvonChannelPort module; /* the module's end of the channels */
    void* view;               /* the view to embed: a QWidget owned by the module, without a parent */
    /* Runs callback(context) once, after the view's next frame has been made (polished and laid out), ready for the
       window to paint. */
    void (*onNextFrame)(void* engine, void (*callback)(void* context), void* context);
    /* Asks the view for a new frame. */
    void (*forceRedraw)(void* engine);
    /* Ends the engine: the view and everything the module made are released and its end of the channels
     * detaches. Nothing above may be used afterwards. */
    void (*release)(void* engine);
} ZelvonEngine;

/* The module's entry: starts the application inside the runner's toolkit application. Answers 0 and fills
 * engine on success; anything else means the engine could not be created. */
typedef int (*ZelvonAppEntryFn)(const ZelvonEngineStart* start, ZelvonEngine* engine);

#ifdef __cplusplus
}
#endif

#endif
