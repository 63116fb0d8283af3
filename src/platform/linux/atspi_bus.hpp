// A private connection to the accessibility bus and the AT-SPI calls the
// reader makes on it, spoken through GDBus. Made and used on one thread,
// whose thread-default main context it is attached to; it never shares the
// connection a toolkit's accessibility bridge holds for this process.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media_engine/gobject_ptr.hpp"
#include "platform/linux/atspi_pauses.hpp"

namespace quinsely::platform::atspi {

// An element on the bus: its application's bus name and its object path.
struct ObjectRef {
    std::string bus;
    std::string path;
    friend bool operator==(const ObjectRef&, const ObjectRef&) = default;
    friend auto operator<=>(const ObjectRef&, const ObjectRef&) = default;
};

struct VariantDeleter {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

// Why a call gave nothing.
enum class CallFailure {
    Gone,         // the element or its application does not answer
    TimedOut,     // the application did not answer in time
    Unsupported,  // the element has no such interface or method
    Lost,         // the bus connection itself is gone
};

template <class T>
using CallResult = std::expected<T, CallFailure>;

// An element's children as far as they were read.
struct Children {
    std::vector<ObjectRef> objects;
    // The element has more than were read (or claims to).
    bool cut = false;
};

class AtspiBus {
  public:
    // Children asked for one by one (elements that do not list them) past
    // this many are not asked for.
    static constexpr int kMaxChildrenByIndex = 32;

    // Connects to the accessibility bus whose address the session bus's
    // org.a11y.Bus gives (or $AT_SPI_BUS_ADDRESS); none when it cannot or
    // `cancellable` was cancelled. Calls to an application that `pauses`
    // holds paused fail at once as `Gone`; its timeouts and answers go there.
    static std::unique_ptr<AtspiBus> connect(int call_timeout_ms, ApplicationPauses& pauses,
                                             GCancellable* cancellable);
    ~AtspiBus();
    AtspiBus(const AtspiBus&) = delete;
    AtspiBus& operator=(const AtspiBus&) = delete;

    bool closed() const;
    // Every call made until the next change waits no longer than `cancellable`
    // (none: uncancellable); a cancelled call fails as `Gone`.
    void set_cancellable(GCancellable* cancellable) { cancellable_ = cancellable; }

    // The registry's children: one element per application.
    CallResult<std::vector<ObjectRef>> applications();
    CallResult<std::uint32_t> process_id(const std::string& bus_name);

    // At most `limit` of the element's children, in order.
    CallResult<Children> children(const ObjectRef& object, std::size_t limit);
    CallResult<std::uint32_t> role(const ObjectRef& object);
    CallResult<std::string> name(const ObjectRef& object);
    CallResult<std::string> description(const ObjectRef& object);
    CallResult<std::vector<std::string>> interfaces(const ObjectRef& object);
    CallResult<bool> has_state(const ObjectRef& object, std::uint32_t state);
    // At most `max_characters` of the element's text.
    CallResult<std::string> text(const ObjectRef& object, int max_characters);
    // The element's object attributes ("tag", "display", …).
    CallResult<std::map<std::string, std::string>> attributes(const ObjectRef& object);
    // Elements below `object` with one of `roles`, in tree order, at most
    // `limit`, in one call (the Collection interface).
    CallResult<std::vector<ObjectRef>> find_by_role(const ObjectRef& object,
                                                    const std::vector<std::uint32_t>& roles,
                                                    int limit);
    // A document's own attributes ("URI", "DocURL", "MimeType", …).
    CallResult<std::map<std::string, std::string>> document_attributes(const ObjectRef& object);

  private:
    struct Reply;
    AtspiBus(media_engine::GObjectPtr<GDBusConnection> connection, int call_timeout_ms,
             ApplicationPauses& pauses);
    CallResult<Reply> call(const ObjectRef& object, const char* interface, const char* method,
                           GVariant* parameters, const char* reply_type);
    // The property's value, unboxed.
    CallResult<VariantPtr> property(const ObjectRef& object, const char* interface,
                                    const char* name);
    CallResult<std::string> string_property(const ObjectRef& object, const char* interface,
                                            const char* name);

    media_engine::GObjectPtr<GDBusConnection> connection_;
    int call_timeout_ms_;
    ApplicationPauses& pauses_;
    GCancellable* cancellable_ = nullptr;
};

}  // namespace quinsely::platform::atspi
