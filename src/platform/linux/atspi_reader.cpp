#include "platform/linux/atspi_reader.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "logging/log.hpp"
#include "platform/linux/atspi_bus.hpp"
#include "platform/linux/atspi_roles.hpp"
#include "platform/read_stop.hpp"
#include "platform/serial_queue.hpp"
#include "util/lowercase.hpp"
#include "util/unicode_text.hpp"

namespace quinsely::platform::atspi {

struct Node {
    ObjectRef object;
    bool application = false;
    // Read once, on the reader's thread: neither changes for an element.
    mutable std::optional<std::uint32_t> role;
    mutable std::optional<bool> has_text;
};

namespace {

constexpr std::string_view kTarget = "quinsely_desktop::platform::atspi";

// Longest text read from one element; a document's whole text is not a name.
constexpr int kMaxTextCharacters = 4096;
// Bounds of the search for a window's web document.
constexpr unsigned kDocumentSearchDepth = 15;
constexpr std::size_t kDocumentSearchNodes = 2000;

// An application's windows read at most: more is no desktop application's
// window list, and the application is paused (atspi_pauses.hpp).
constexpr std::size_t kMaxWindows = 200;
// Children of one element read at most (a list of thousands is a page's
// content, not where names or documents are found).
constexpr std::size_t kMaxChildren = 1000;

// Each call waits this long for an application. A hung application costs one
// pass no more than that per call, and once it has stayed silent over two
// timeouts it is paused (atspi_pauses.hpp), so it costs no pass anything for a while.
constexpr int kCallTimeout = 800;
// A bus that cannot be reached is tried again after this pause, not on every call.
constexpr auto kReconnectPause = std::chrono::seconds(1);

constexpr std::uint32_t kStateActive = ATSPI_STATE_ACTIVE;

ReadError read_error(CallFailure failure) {
    switch (failure) {
        case CallFailure::Gone:
        case CallFailure::TimedOut:
            return ReadError::Gone;
        case CallFailure::Unsupported:
            return ReadError::Unsupported;
        case CallFailure::Lost:
            return ReadError::Unavailable;
    }
    return ReadError::Unavailable;
}

struct ContextDeleter {
    void operator()(GMainContext* context) const { g_main_context_unref(context); }
};

}  // namespace

std::optional<std::string> web_address(std::string_view text) {
    const std::string trimmed(util::trim_whitespace(text));
    if (trimmed.empty() || trimmed.find_first_of(" \t\n") != std::string::npos) return std::nullopt;
    const std::string lowered = util::to_lowercase(trimmed);
    if (lowered.starts_with("http://") || lowered.starts_with("https://")) return trimmed;
    if (lowered.find("://") != std::string::npos) return std::nullopt;
    // Address bars hide the scheme: "meet.google.com/abc-defg-hij".
    const auto host = std::string_view(trimmed).substr(0, trimmed.find('/'));
    if (host.find('.') == std::string_view::npos || host.starts_with('.') || host.ends_with('.')) {
        return std::nullopt;
    }
    return "https://" + trimmed;
}

struct Reader::State {
    SerialQueue queue{"atspi"};
    std::atomic<std::thread::id> thread;  // the queue's thread, once started
    std::atomic<int> connections{0};
    // Only touched on the reader's thread:
    std::unique_ptr<GMainContext, ContextDeleter> context;
    std::unique_ptr<AtspiBus> bus;
    std::optional<std::chrono::steady_clock::time_point> last_attempt;
    std::map<std::string, std::int32_t> pids;  // application bus name → pid
    std::set<ObjectRef> kicked;  // windows and documents whose page trees were asked for
    ApplicationPauses pauses;

    // Runs `body` on the reader's thread and waits for it; none when the
    // reader is closing, the bus cannot be reached (or was lost meanwhile),
    // or the calling thread's read stop (platform/read_stop.hpp) is
    // requested: its calls under way are then cancelled and it returns at once.
    template <class Body>
    auto run(Body body) -> std::optional<std::invoke_result_t<Body>> {
        using Result = std::invoke_result_t<Body>;
        const std::stop_token stop = ReadStopScope::current();
        if (stop.stop_requested()) return std::nullopt;
        if (std::this_thread::get_id() == thread) return on_thread(body, nullptr);

        auto operation = std::make_shared<Operation<Result>>();
        const std::stop_callback cancel(
            stop, [operation] { g_cancellable_cancel(operation->cancellable.get()); });
        const bool posted =
            queue.post([this, done = std::make_shared<Completion<Result>>(operation),
                        body = std::move(body)]() mutable {
                try {
                    done->result = on_thread(body, done->operation->cancellable.get());
                } catch (...) {
                    done->failure = std::current_exception();
                }
            });
        if (!posted) return std::nullopt;
        std::unique_lock lock(operation->mutex);
        if (!operation->finished.wait(lock, stop, [&] { return operation->done; }))
            return std::nullopt;
        if (operation->failure) std::rethrow_exception(operation->failure);
        return std::move(operation->result);
    }

    // One call of `run`, as its caller waits for it.
    template <class Result>
    struct Operation {
        std::mutex mutex;
        std::condition_variable_any finished;
        bool done = false;
        std::optional<Result> result;
        std::exception_ptr failure;
        media_engine::GObjectPtr<GCancellable> cancellable =
            media_engine::GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    };
    // Hands the outcome to the waiting caller when it goes: after the body
    // ran, or unrun when a closing queue drops it.
    template <class Result>
    struct Completion {
        explicit Completion(std::shared_ptr<Operation<Result>> op) : operation(std::move(op)) {}
        ~Completion() {
            {
                const std::lock_guard lock(operation->mutex);
                operation->result = std::move(result);
                operation->failure = failure;
                operation->done = true;
            }
            operation->finished.notify_all();
        }
        Completion(const Completion&) = delete;
        Completion& operator=(const Completion&) = delete;
        std::shared_ptr<Operation<Result>> operation;
        std::optional<Result> result;
        std::exception_ptr failure;
    };

    // `cancellable`: what the body's calls wait no longer than (none: no limit
    // but their timeouts).
    template <class Body>
    auto on_thread(Body& body, GCancellable* cancellable)
        -> std::optional<std::invoke_result_t<Body>> {
        if (!connect(cancellable)) return std::nullopt;
        // Nothing is attached to this context but the connection's own
        // bookkeeping; drain it so nothing piles up.
        while (g_main_context_iteration(context.get(), FALSE)) {
        }
        bus->set_cancellable(cancellable);
        std::optional<std::invoke_result_t<Body>> result;
        try {
            result = body();
        } catch (...) {
            bus->set_cancellable(nullptr);
            throw;
        }
        bus->set_cancellable(nullptr);
        if (bus->closed()) {
            QLOG_WARN(kTarget, "The accessibility bus went away");
            forget_bus();
            return std::nullopt;
        }
        return result;
    }

    bool connect(GCancellable* cancellable) {
        if (bus && !bus->closed()) return true;
        if (bus) forget_bus();
        if (!context) {
            thread = std::this_thread::get_id();
            context.reset(g_main_context_new());
            // The connection attaches to the thread-default context it is made under.
            g_main_context_push_thread_default(context.get());
        }
        const auto now = std::chrono::steady_clock::now();
        if (last_attempt && now - *last_attempt < kReconnectPause) return false;
        last_attempt = now;
        bus = AtspiBus::connect(kCallTimeout, pauses, cancellable);
        if (!bus) return false;
        ++connections;
        return true;
    }

    void forget_bus() {
        bus.reset();
        pids.clear();
        kicked.clear();
    }

    // Ends on the reader's thread what was made there.
    void close_on_thread() {
        bus.reset();
        if (context) {
            g_main_context_pop_thread_default(context.get());
            context.reset();
        }
    }

    // The applications on the bus; what is kept about applications that have
    // left it is forgotten here, so the caches live as long as their windows.
    std::vector<ObjectRef> application_objects() {
        auto objects = bus->applications();
        if (!objects) return {};
        std::set<std::string> buses;
        for (const auto& object : *objects) buses.insert(object.bus);
        std::erase_if(pids, [&](const auto& entry) { return !buses.contains(entry.first); });
        std::erase_if(kicked, [&](const ObjectRef& frame) { return !buses.contains(frame.bus); });
        pauses.keep_only(buses);
        return std::move(*objects);
    }

    std::optional<std::int32_t> pid_of(const ObjectRef& application) {
        if (auto it = pids.find(application.bus); it != pids.end()) return it->second;
        const auto pid = bus->process_id(application.bus);
        if (!pid || *pid == 0) return std::nullopt;
        pids.emplace(application.bus, static_cast<std::int32_t>(*pid));
        return static_cast<std::int32_t>(*pid);
    }

    std::optional<ObjectRef> application_of(std::int32_t pid) {
        for (auto& application : application_objects()) {
            if (pid_of(application) == pid) return application;
        }
        return std::nullopt;
    }

    std::optional<std::uint32_t> role_of(const Node& node) {
        if (!node.role) {
            if (auto role = bus->role(node.object)) node.role = *role;
        }
        return node.role;
    }

    // The application's top-level windows, the active one first. An
    // application that lists more children than any window list has is
    // paused, and gives none.
    std::vector<ObjectRef> frames_of(const ObjectRef& application) {
        std::vector<ObjectRef> frames;
        auto children = bus->children(application, kMaxWindows);
        if (!children) return frames;
        if (children->cut) {
            pauses.failed(application.bus, fmt::format("lists more than {} windows", kMaxWindows));
            return frames;
        }
        for (auto& child : children->objects) {
            const auto role = bus->role(child);
            if (role && ax_role(static_cast<AtspiRole>(*role)) == "AXWindow")
                frames.push_back(std::move(child));
        }
        const auto active = std::ranges::find_if(frames, [&](const ObjectRef& frame) {
            return bus->has_state(frame, kStateActive).value_or(false);
        });
        if (active != frames.end()) std::rotate(frames.begin(), active, active + 1);
        return frames;
    }

    // Elements below `root` with one of `roles`, at most `limit`: in one
    // call where the application has the Collection interface, else by a
    // bounded walk, breadth first (a window's own document before nested frames).
    std::vector<ObjectRef> find_by_role(const ObjectRef& root, const std::vector<AtspiRole>& roles,
                                        std::size_t limit) {
        const std::vector<std::uint32_t> wanted(roles.begin(), roles.end());
        if (auto matches = bus->find_by_role(root, wanted, static_cast<int>(limit))) {
            return std::move(*matches);
        }
        std::vector<ObjectRef> found;
        std::vector<std::pair<ObjectRef, unsigned>> queue;
        queue.emplace_back(root, 0);
        for (std::size_t next = 0; next < queue.size() && next < kDocumentSearchNodes; ++next) {
            auto [object, depth] = queue[next];
            if (next > 0) {
                const auto role = bus->role(object);
                if (role &&
                    std::ranges::find(roles, static_cast<AtspiRole>(*role)) != roles.end()) {
                    found.push_back(object);
                    if (found.size() >= limit) break;
                    continue;
                }
            }
            if (depth >= kDocumentSearchDepth) continue;
            if (auto children = bus->children(object, kMaxChildren)) {
                for (auto& child : children->objects) {
                    if (queue.size() >= kDocumentSearchNodes) break;
                    queue.emplace_back(std::move(child), depth + 1);
                }
            }
        }
        return found;
    }

    // Chromium builds the tree of a page only once a client asks into it:
    // the window's attributes, then its document's attributes and children.
    // Each document is asked once: a window that shows another page (a
    // navigation, another tab in front) has a new document to ask.
    void kick(const ObjectRef& frame) {
        kick_window(frame);
        for (const auto& document : find_by_role(frame, {ATSPI_ROLE_DOCUMENT_WEB}, 1))
            kick_document(document);
    }
    void kick_window(const ObjectRef& frame) {
        if (kicked.contains(frame)) return;
        (void)bus->attributes(frame);
        kicked.insert(frame);
    }
    void kick_document(const ObjectRef& document) {
        if (kicked.contains(document)) return;
        (void)bus->document_attributes(document);
        (void)bus->children(document, kMaxChildren);
        kicked.insert(document);
    }

    // The address of the page a browser window shows: its web document's
    // "URI", else the address bar's text; none when neither reads as a web address.
    std::optional<std::string> page_address(const ObjectRef& window) {
        for (auto& document : find_by_role(window, {ATSPI_ROLE_DOCUMENT_WEB}, 1)) {
            kick_document(document);
            // Chromium names the page's address "URI", Firefox "DocURL".
            const auto attributes =
                bus->document_attributes(document).value_or(std::map<std::string, std::string>{});
            for (const char* key : {"URI", "DocURL"}) {
                if (auto it = attributes.find(key); it != attributes.end()) {
                    if (auto url = web_address(it->second)) return url;
                }
            }
        }
        // The address bar: an entry whose name speaks of an address
        // (Chromium's "Address and search bar", Firefox's "Search or enter address").
        for (auto& entry : find_by_role(window, {ATSPI_ROLE_ENTRY}, 16)) {
            const auto label = util::to_lowercase(bus->name(entry).value_or(std::string()));
            if (label.find("address") == std::string::npos) continue;
            if (auto text = bus->text(entry, kMaxTextCharacters)) {
                if (auto url = web_address(*text)) return url;
            }
        }
        return std::nullopt;
    }

    NodeRef node(ObjectRef object, bool application = false) {
        return std::make_shared<const Node>(Node{std::move(object), application, {}, {}});
    }
};

std::shared_ptr<Reader> Reader::shared() {
    // One reader per process is enough: its calls are serialised on its thread.
    static const std::shared_ptr<Reader> reader = make();
    return reader;
}

std::shared_ptr<Reader> Reader::make() {
    return std::shared_ptr<Reader>(new Reader());
}

Reader::Reader() : state_(std::make_shared<State>()) {}

Reader::~Reader() {
    auto state = state_;
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    if (state->queue.post([state, done] {
            state->close_on_thread();
            done->set_value();
        })) {
        finished.wait();
    }
    state->queue.close();
}

int Reader::connections_made() const {
    return state_->connections;
}

std::vector<Application> Reader::applications() const {
    auto result = state_->run([state = state_.get()] {
        std::vector<Application> apps;
        for (auto& object : state->application_objects()) {
            if (state->pauses.paused(object.bus)) continue;
            const auto pid = state->pid_of(object);
            if (!pid) continue;
            Application app{*pid, state->bus->name(object).value_or(std::string()), {}};
            for (auto& frame : state->frames_of(object)) {
                state->kick(frame);
                auto title = state->bus->name(frame);
                if (title && !title->empty()) app.frame_titles.push_back(std::move(*title));
            }
            apps.push_back(std::move(app));
        }
        return apps;
    });
    return result.value_or(std::vector<Application>{});
}

std::optional<NodeRef> Reader::application(std::int32_t pid) const {
    auto result = state_->run([state = state_.get(), pid]() -> std::optional<NodeRef> {
        auto object = state->application_of(pid);
        if (!object) return std::nullopt;
        return state->node(std::move(*object), true);
    });
    return result.value_or(std::nullopt);
}

std::expected<std::vector<std::string>, ReadError> Reader::attribute_names(
    const NodeRef& node) const {
    auto result = state_->run(
        [state = state_.get(), node]() -> std::expected<std::vector<std::string>, ReadError> {
            // A role that cannot be read is an element that is gone.
            const auto role = state->bus->role(node->object);
            if (!role) return std::unexpected(read_error(role.error()));
            if (*role == ATSPI_ROLE_INVALID) return std::unexpected(ReadError::Gone);
            node->role = *role;
            if (!node->has_text) {
                const auto interfaces = state->bus->interfaces(node->object);
                if (!interfaces) return std::unexpected(read_error(interfaces.error()));
                node->has_text =
                    std::ranges::find(*interfaces, "org.a11y.atspi.Text") != interfaces->end();
            }
            std::vector<std::string> names{"AXRole", "AXTitle", "AXDescription"};
            if (*node->has_text) names.emplace_back("AXValue");
            if (ax_role(static_cast<AtspiRole>(*role)) == "AXWindow")
                names.emplace_back("AXDocument");
            names.emplace_back("AXChildren");
            if (node->application) names.emplace_back("AXWindows");
            return names;
        });
    if (!result) return std::unexpected(ReadError::Unavailable);
    return std::move(*result);
}

std::expected<Value, ReadError> Reader::attribute(const NodeRef& node,
                                                  std::string_view name) const {
    auto result = state_->run([state = state_.get(), node,
                               name = std::string(name)]() -> std::expected<Value, ReadError> {
        AtspiBus& bus = *state->bus;
        const ObjectRef& object = node->object;
        if (name == "AXRole") {
            const auto role = state->role_of(*node);
            if (!role) return std::unexpected(ReadError::Gone);
            return Value(std::string(ax_role(static_cast<AtspiRole>(*role))));
        }
        if (name == "AXChildren" || (name == "AXWindows" && node->application)) {
            std::vector<ObjectRef> objects;
            if (name == "AXWindows") {
                objects = state->frames_of(object);
            } else {
                auto children = bus.children(object, kMaxChildren);
                if (!children) return std::unexpected(read_error(children.error()));
                objects = std::move(children->objects);
            }
            std::vector<NodeRef> nodes;
            nodes.reserve(objects.size());
            for (auto& child : objects) nodes.push_back(state->node(std::move(child)));
            return Value(std::move(nodes));
        }
        if (name == "AXDocument") {
            // The address of the page the window shows, read from that
            // window itself, so a window's title never goes with another's page.
            const auto role = state->role_of(*node);
            if (!role) return std::unexpected(ReadError::Gone);
            if (ax_role(static_cast<AtspiRole>(*role)) != "AXWindow")
                return std::unexpected(ReadError::Unsupported);
            state->kick_window(object);
            return Value(state->page_address(object).value_or(std::string()));
        }
        if (const auto source = text_source(name)) {
            CallResult<std::string> text = std::unexpected(CallFailure::Gone);
            switch (*source) {
                case TextSource::Name:
                    text = bus.name(object);
                    break;
                case TextSource::Description:
                    text = bus.description(object);
                    break;
                case TextSource::Text:
                    text = bus.text(object, kMaxTextCharacters);
                    break;
            }
            if (!text) return std::unexpected(read_error(text.error()));
            return Value(without_list_bullet(std::move(*text)));
        }
        return std::unexpected(ReadError::Unsupported);
    });
    if (!result) return std::unexpected(ReadError::Unavailable);
    return std::move(*result);
}

std::optional<std::string> Reader::front_tab_url(std::int32_t pid) const {
    auto result = state_->run([state = state_.get(), pid]() -> std::optional<std::string> {
        auto application = state->application_of(pid);
        if (!application) return std::nullopt;
        auto frames = state->frames_of(*application);
        if (frames.empty()) return std::nullopt;
        for (auto& frame : frames) state->kick(frame);
        // The front window, as "AXWindows" lists it first.
        return state->page_address(frames.front());
    });
    return result.value_or(std::nullopt);
}

}  // namespace quinsely::platform::atspi
