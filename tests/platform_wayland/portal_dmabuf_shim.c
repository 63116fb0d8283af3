// Test scaffolding, loaded with LD_PRELOAD into xdg-desktop-portal-wlr only:
// on a compositor without a GPU the portal (0.7) refuses to stream because
// wlr-screencopy offers no dmabuf format. This shim repeats each offered
// shared-memory format as a dmabuf one, after which the portal streams
// shared-memory buffers. Never part of the agent.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wayland-client-core.h>

// The frame's events, in the protocol's order.
struct frame_listener {
    void (*buffer)(void*, struct wl_proxy*, uint32_t format, uint32_t width, uint32_t height,
                   uint32_t stride);
    void (*flags)(void*, struct wl_proxy*, uint32_t);
    void (*ready)(void*, struct wl_proxy*, uint32_t, uint32_t, uint32_t);
    void (*failed)(void*, struct wl_proxy*);
    void (*damage)(void*, struct wl_proxy*, uint32_t, uint32_t, uint32_t, uint32_t);
    void (*linux_dmabuf)(void*, struct wl_proxy*, uint32_t format, uint32_t width, uint32_t height);
    void (*buffer_done)(void*, struct wl_proxy*);
};

struct wrapped {
    struct frame_listener own;
    const struct frame_listener* original;
};

// wl_shm formats are DRM fourcc codes except the first two.
static uint32_t drm_format(uint32_t shm_format) {
    if (shm_format == 0) return 0x34325241;  // ARGB8888
    if (shm_format == 1) return 0x34325258;  // XRGB8888
    return shm_format;
}

static struct wrapped* wrapped_of(struct wl_proxy* proxy) {
    return (struct wrapped*)wl_proxy_get_listener(proxy);
}

static void on_buffer(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width,
                      uint32_t height, uint32_t stride) {
    const struct frame_listener* original = wrapped_of(frame)->original;
    original->buffer(data, frame, format, width, height, stride);
    if (original->linux_dmabuf)
        original->linux_dmabuf(data, frame, drm_format(format), width, height);
}

#define FORWARD(name, params, args)                                          \
    static void on_##name params {                                           \
        const struct frame_listener* original = wrapped_of(frame)->original; \
        if (original->name) original->name args;                             \
    }
FORWARD(flags, (void* data, struct wl_proxy* frame, uint32_t a), (data, frame, a))
FORWARD(ready, (void* data, struct wl_proxy* frame, uint32_t a, uint32_t b, uint32_t c),
        (data, frame, a, b, c))
FORWARD(failed, (void* data, struct wl_proxy* frame), (data, frame))
FORWARD(damage,
        (void* data, struct wl_proxy* frame, uint32_t a, uint32_t b, uint32_t c, uint32_t d),
        (data, frame, a, b, c, d))
FORWARD(linux_dmabuf, (void* data, struct wl_proxy* frame, uint32_t a, uint32_t b, uint32_t c),
        (data, frame, a, b, c))
FORWARD(buffer_done, (void* data, struct wl_proxy* frame), (data, frame))

int wl_proxy_add_listener(struct wl_proxy* proxy, void (**implementation)(void), void* data) {
    static int (*real)(struct wl_proxy*, void (**)(void), void*) = NULL;
    if (!real) real = dlsym(RTLD_NEXT, "wl_proxy_add_listener");
    if (strcmp(wl_proxy_get_class(proxy), "zwlr_screencopy_frame_v1") != 0) {
        return real(proxy, implementation, data);
    }
    // The portal gives every frame the same listener: one wrapper serves all.
    static struct wrapped shared;
    const struct frame_listener* original = (const struct frame_listener*)implementation;
    struct wrapped* w = &shared;
    if (shared.original && shared.original != original) w = calloc(1, sizeof *w);
    w->original = original;
    w->own.buffer = on_buffer;
    w->own.flags = on_flags;
    w->own.ready = on_ready;
    w->own.failed = on_failed;
    w->own.damage = on_damage;
    w->own.linux_dmabuf = on_linux_dmabuf;
    w->own.buffer_done = on_buffer_done;
    return real(proxy, (void (**)(void)) & w->own, data);
}
