// Loading the filter library on first use (see engine/filterlibrary.h).
#include "engine/filterlibrary.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "engine/libav.h"

namespace {

// The soname the headers were written for: a library of another major
// version has another interface.
constexpr char FilterLibraryName[] = "libavfilter.so." AV_STRINGIFY(LIBAVFILTER_VERSION_MAJOR);

// Written once, inside Load, and constant from then on. Readers go through LoadFilters first,
// whose call_once orders that write before their read, so a plain pointer is enough here.
void *Handle = nullptr;
std::atomic<bool> Loaded{false}; // read without loading by FiltersLoaded()
// Load returns normally even when dlopen fails, which still uses up the flag: a failed load is not
// tried again, and its warning appears once.
std::once_flag LoadOnce;

// RTLD_NOW resolves the library's undefined functions at load time, so an unmet dependency fails
// here with a message instead of in the middle of a later filter call.
void Load()
{
    // Global, so that the device library (which needs it) finds it loaded;
    // never closed, because filters stay in use until the process ends.
    Handle = dlopen(FilterLibraryName, RTLD_NOW | RTLD_GLOBAL);
    if (!Handle) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): Load runs once, under LoadOnce.
        av_log(nullptr, AV_LOG_WARNING, "Filters are not available: %s\n", dlerror());
        return;
    }
    // Comes after Handle is set, so a thread that reads true can rely on the library being there.
    Loaded = true;
}

// The library's own definition of `name`; null when it cannot be loaded.
// dlsym on the library's handle looks in the library itself first, never
// at the definitions below.
template <class Function>
Function Resolve(const char *name)
{
    // Load has already logged the reason. The return also keeps a null Handle from dlsym: on Linux
    // null means RTLD_DEFAULT, a search of the whole program, which could find the wrappers below
    // and make them call themselves.
    if (!LoadFilters()) return nullptr;
    void *symbol = dlsym(Handle, name);
    // One missing symbol disables just its own entry point; the caller's static keeps the null, so
    // the warning is not repeated on later calls.
    if (!symbol)
        av_log(nullptr, AV_LOG_WARNING, "Filters are not available: %s lacks %s\n", FilterLibraryName, name);
    return reinterpret_cast<Function>(symbol);
}

} // namespace

// Threads that arrive during the first load wait for it to finish, and later calls get the same
// answer.
bool LoadFilters()
{
    std::call_once(LoadOnce, Load);
    return Handle != nullptr;
}

// False both before the first use and after a failed load.
bool FiltersLoaded()
{
    return Loaded;
}

// Each entry point resolves the library's once (a static, so any thread
// may make the first call) and calls it; `failed` is what it gives without
// the library.
#define VELMORA_FILTER_CALL(name, failed, ...)                                                                         \
    static const auto real = Resolve<decltype(&name)>(#name);                                                         \
    return real ? real(__VA_ARGS__) : failed

// Expands to a declaration followed by an if, so it has to stand as a statement in a function
// body, once per function.
#define VELMORA_FILTER_VOID_CALL(name, ...)                                                                            \
    static const auto real = Resolve<decltype(&name)>(#name);                                                         \
    if (real) real(__VA_ARGS__)

extern "C" {

unsigned avfilter_version(void)
{
    VELMORA_FILTER_CALL(avfilter_version, 0u);
}

const char *avfilter_configuration(void)
{
    VELMORA_FILTER_CALL(avfilter_configuration, "");
}

const AVClass *avfilter_get_class(void)
{
    VELMORA_FILTER_CALL(avfilter_get_class, nullptr);
}

const AVFilter *av_filter_iterate(void **opaque)
{
    // Null on the first step ends the caller's loop at once, as if no filters were registered;
    // opaque is left unchanged.
    VELMORA_FILTER_CALL(av_filter_iterate, nullptr, opaque);
}

const AVFilter *avfilter_get_by_name(const char *name)
{
    // Without the library, every name looks like an unknown filter.
    VELMORA_FILTER_CALL(avfilter_get_by_name, nullptr, name);
}

unsigned avfilter_filter_pad_count(const AVFilter *filter, int is_output)
{
    VELMORA_FILTER_CALL(avfilter_filter_pad_count, 0u, filter, is_output);
}

const char *avfilter_pad_get_name(const AVFilterPad *pads, int pad_idx)
{
    VELMORA_FILTER_CALL(avfilter_pad_get_name, nullptr, pads, pad_idx);
}

enum AVMediaType avfilter_pad_get_type(const AVFilterPad *pads, int pad_idx)
{
    VELMORA_FILTER_CALL(avfilter_pad_get_type, AVMEDIA_TYPE_UNKNOWN, pads, pad_idx);
}

AVFilterGraph *avfilter_graph_alloc(void)
{
    VELMORA_FILTER_CALL(avfilter_graph_alloc, nullptr);
}

void avfilter_graph_free(AVFilterGraph **graph)
{
    // Without the library the caller's pointer is not reset to null, but avfilter_graph_alloc
    // returned null then, so there is no graph to release.
    VELMORA_FILTER_VOID_CALL(avfilter_graph_free, graph);
}

AVFilterContext *avfilter_graph_alloc_filter(AVFilterGraph *graph, const AVFilter *filter, const char *name)
{
    VELMORA_FILTER_CALL(avfilter_graph_alloc_filter, nullptr, graph, filter, name);
}

int avfilter_graph_create_filter(AVFilterContext **filt_ctx, const AVFilter *filt, const char *name, const char *args,
                                 void *opaque, AVFilterGraph *graph_ctx)
{
    // AVERROR negates the code: ENOMEM is 12 on Linux, so the result is -12 and a caller's "ret <
    // 0" test catches it. filt_ctx is not written in that case.
    VELMORA_FILTER_CALL(avfilter_graph_create_filter, AVERROR(ENOMEM), filt_ctx, filt, name, args, opaque, graph_ctx);
}

int avfilter_init_str(AVFilterContext *ctx, const char *args)
{
    VELMORA_FILTER_CALL(avfilter_init_str, AVERROR(ENOMEM), ctx, args);
}

int avfilter_link(AVFilterContext *src, unsigned srcpad, AVFilterContext *dst, unsigned dstpad)
{
    VELMORA_FILTER_CALL(avfilter_link, AVERROR(ENOMEM), src, srcpad, dst, dstpad);
}

int avfilter_graph_parse2(AVFilterGraph *graph, const char *filters, AVFilterInOut **inputs, AVFilterInOut **outputs)
{
    VELMORA_FILTER_CALL(avfilter_graph_parse2, AVERROR(ENOMEM), graph, filters, inputs, outputs);
}

void avfilter_inout_free(AVFilterInOut **inout)
{
    // When avfilter_graph_parse2 fails for want of the library, it leaves its two lists unwritten;
    // this then does nothing, so cleanup does not follow those pointers.
    VELMORA_FILTER_VOID_CALL(avfilter_inout_free, inout);
}

void avfilter_graph_set_auto_convert(AVFilterGraph *graph, unsigned flags)
{
    VELMORA_FILTER_VOID_CALL(avfilter_graph_set_auto_convert, graph, flags);
}

int avfilter_graph_config(AVFilterGraph *graphctx, void *log_ctx)
{
    VELMORA_FILTER_CALL(avfilter_graph_config, AVERROR(ENOMEM), graphctx, log_ctx);
}

int avfilter_graph_send_command(AVFilterGraph *graph, const char *target, const char *cmd, const char *arg, char *res,
                                int res_len, int flags)
{
    VELMORA_FILTER_CALL(avfilter_graph_send_command, AVERROR(ENOMEM), graph, target, cmd, arg, res, res_len, flags);
}

int avfilter_graph_queue_command(AVFilterGraph *graph, const char *target, const char *cmd, const char *arg, int flags,
                                 double ts)
{
    VELMORA_FILTER_CALL(avfilter_graph_queue_command, AVERROR(ENOMEM), graph, target, cmd, arg, flags, ts);
}

int avfilter_graph_request_oldest(AVFilterGraph *graph)
{
    // Neither AVERROR_EOF nor AVERROR(EAGAIN), so a loop draining the graph sees a real error, not
    // an end of stream or a request for more input.
    VELMORA_FILTER_CALL(avfilter_graph_request_oldest, AVERROR(ENOMEM), graph);
}

int av_buffersrc_add_frame(AVFilterContext *ctx, AVFrame *frame)
{
    // The fallback does not touch the frame, so its references stay with the caller.
    VELMORA_FILTER_CALL(av_buffersrc_add_frame, AVERROR(ENOMEM), ctx, frame);
}

int av_buffersrc_add_frame_flags(AVFilterContext *buffer_src, AVFrame *frame, int flags)
{
    VELMORA_FILTER_CALL(av_buffersrc_add_frame_flags, AVERROR(ENOMEM), buffer_src, frame, flags);
}

unsigned av_buffersrc_get_nb_failed_requests(AVFilterContext *buffer_src)
{
    VELMORA_FILTER_CALL(av_buffersrc_get_nb_failed_requests, 0u, buffer_src);
}

int av_buffersink_get_frame_flags(AVFilterContext *ctx, AVFrame *frame, int flags)
{
    VELMORA_FILTER_CALL(av_buffersink_get_frame_flags, AVERROR(ENOMEM), ctx, frame, flags);
}

void av_buffersink_set_frame_size(AVFilterContext *ctx, unsigned frame_size)
{
    VELMORA_FILTER_VOID_CALL(av_buffersink_set_frame_size, ctx, frame_size);
}

enum AVMediaType av_buffersink_get_type(const AVFilterContext *ctx)
{
    // Unknown is -1; a plain zero would mean video.
    VELMORA_FILTER_CALL(av_buffersink_get_type, AVMEDIA_TYPE_UNKNOWN, ctx);
}

AVRational av_buffersink_get_time_base(const AVFilterContext *ctx)
{
    // The parentheses keep the comma inside one macro argument. Without them, "AVRational{0" would
    // become the fallback and "1}" would join the arguments of the call.
    VELMORA_FILTER_CALL(av_buffersink_get_time_base, (AVRational{0, 1}), ctx);
}

int av_buffersink_get_format(const AVFilterContext *ctx)
{
    // -1 is "none" for both pixel and sample formats, whereas 0 is a valid format in each.
    VELMORA_FILTER_CALL(av_buffersink_get_format, -1, ctx);
}

AVRational av_buffersink_get_frame_rate(const AVFilterContext *ctx)
{
    VELMORA_FILTER_CALL(av_buffersink_get_frame_rate, (AVRational{0, 1}), ctx);
}

int av_buffersink_get_w(const AVFilterContext *ctx)
{
    VELMORA_FILTER_CALL(av_buffersink_get_w, 0, ctx);
}

int av_buffersink_get_h(const AVFilterContext *ctx)
{
    VELMORA_FILTER_CALL(av_buffersink_get_h, 0, ctx);
}

AVRational av_buffersink_get_sample_aspect_ratio(const AVFilterContext *ctx)
{
    VELMORA_FILTER_CALL(av_buffersink_get_sample_aspect_ratio, (AVRational{0, 1}), ctx);
}

int av_buffersink_get_ch_layout(const AVFilterContext *ctx, AVChannelLayout *ch_layout)
{
    // ch_layout is not written without the library, so it must hold an initialized layout
    // beforehand if the caller uninitializes it after an error.
    VELMORA_FILTER_CALL(av_buffersink_get_ch_layout, AVERROR(ENOMEM), ctx, ch_layout);
}

int av_buffersink_get_sample_rate(const AVFilterContext *ctx)
{
    // Zero is no usable rate, so check it before dividing by it.
    VELMORA_FILTER_CALL(av_buffersink_get_sample_rate, 0, ctx);
}

} // extern "C"
