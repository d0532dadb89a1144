// The X server as the window source of the opener: the top-level windows of the client
// lists the window manager keeps on the root window, each with the process id the client
// put in _NET_WM_PID, and activation through the window manager (_NET_ACTIVE_WINDOW). When
// no window manager runs, the root window's mapped children are the top-level windows and
// a window is raised and focused directly.
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "session/opener.h"

namespace {

// Upper bounds of what is read from a property, in 32-bit units.
constexpr uint32_t kMaxListWords = 65536;
constexpr uint32_t kMaxTextWords = 1024;
// The source indication of an activation request: a pager, which window managers honour
// without their focus-stealing prevention (the user asked for the window).
constexpr uint32_t kSourcePager = 2;
// WM_STATE values.
constexpr uint32_t kWithdrawnState = 0;

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

class X11Windows {
  public:
    // Connects to the display of $DISPLAY; nullptr when there is none.
    static std::unique_ptr<X11Windows> Connect() {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') return nullptr;
        int screenNumber = 0;
        xcb_connection_t* connection = xcb_connect(display, &screenNumber);
        if (connection == nullptr || xcb_connection_has_error(connection) != 0) {
            if (connection != nullptr) xcb_disconnect(connection);
            return nullptr;
        }
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
        for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
        if (it.rem == 0) {
            xcb_disconnect(connection);
            return nullptr;
        }
        auto windows = std::unique_ptr<X11Windows>(new X11Windows(connection, it.data->root));
        windows->InternAtoms();
        return windows;
    }

    ~X11Windows() { xcb_disconnect(connection_); }

    std::vector<TopLevelWindow> List() {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<TopLevelWindow> windows;
        if (xcb_connection_has_error(connection_) != 0) return windows;
        bool managed = true;
        std::vector<uint32_t> ids = ReadWords(root_, clientListStacking_, XCB_ATOM_WINDOW);
        if (ids.empty()) ids = ReadWords(root_, clientList_, XCB_ATOM_WINDOW);
        if (ids.empty()) {
            managed = false;
            ids = RootChildren();
        }
        // Both lists run from the bottom of the stack to its top; the lookups want the
        // topmost first.
        std::reverse(ids.begin(), ids.end());

        // All requests first, then all replies: one round trip for the whole list.
        struct Pending {
            xcb_get_property_cookie_t pid, netName, name, wmClass, transient, state;
            xcb_get_window_attributes_cookie_t attributes;
        };
        std::vector<Pending> pending;
        pending.reserve(ids.size());
        for (const uint32_t id : ids) {
            pending.push_back({Ask(id, wmPid_, XCB_ATOM_CARDINAL, 1),
                               Ask(id, netWmName_, utf8String_, kMaxTextWords),
                               Ask(id, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, kMaxTextWords),
                               Ask(id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, kMaxTextWords),
                               Ask(id, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 1),
                               Ask(id, wmState_, wmState_, 2),
                               xcb_get_window_attributes(connection_, id)});
        }
        for (size_t i = 0; i < ids.size(); ++i) {
            const Pending& p = pending[i];
            Reply<xcb_get_window_attributes_reply_t> attributes(
                xcb_get_window_attributes_reply(connection_, p.attributes, nullptr));
            const std::vector<uint32_t> pid = Words(p.pid);
            std::string title = Text(p.netName);
            std::string legacyTitle = Text(p.name);
            if (title.empty()) title = std::move(legacyTitle);
            const std::string wmClass = Text(p.wmClass);
            const std::vector<uint32_t> transient = Words(p.transient);
            const std::vector<uint32_t> state = Words(p.state);
            if (!attributes || attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
            if (attributes->override_redirect != 0 && !managed) continue;  // menus, tooltips
            TopLevelWindow window;
            window.window = ids[i];
            window.processId = pid.empty() ? 0 : pid[0];
            window.parent = transient.empty() ? 0 : transient[0];
            window.title = std::move(title);
            // WM_CLASS holds the instance name and the class name, each ended by a NUL.
            const size_t split = wmClass.find('\0');
            window.className = split == std::string::npos ? wmClass : wmClass.substr(split + 1);
            while (!window.className.empty() && window.className.back() == '\0')
                window.className.pop_back();
            // A managed window counts as shown also while iconified (the window manager
            // unmaps it then); without a window manager only a mapped one does.
            window.visible = managed ? (state.empty() || state[0] != kWithdrawnState)
                                     : attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            windows.push_back(std::move(window));
        }
        DropEvents();
        return windows;
    }

    bool Activate(uint64_t target) {
        std::lock_guard<std::mutex> guard(lock_);
        if (target == 0 || target > UINT32_MAX || xcb_connection_has_error(connection_) != 0)
            return false;
        const auto window = static_cast<xcb_window_t>(target);
        Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
            connection_, xcb_get_window_attributes(connection_, window), nullptr));
        if (!attributes) return false;
        // The window manager's way: it maps an iconified window, raises it and focuses it.
        xcb_client_message_event_t event;
        std::memset(&event, 0, sizeof event);
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = activeWindow_;
        event.data.data32[0] = kSourcePager;
        event.data.data32[1] = XCB_CURRENT_TIME;
        event.data.data32[2] = XCB_NONE;
        xcb_send_event(connection_, 0, root_,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
        if (!HasWindowManager()) {
            // Nobody answers the request: raise and focus the window ourselves.
            const uint32_t above = XCB_STACK_MODE_ABOVE;
            xcb_configure_window(connection_, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
            if (attributes->map_state == XCB_MAP_STATE_VIEWABLE) {
                xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
            }
        }
        // A round trip, so that the requests have reached the server when this returns.
        Reply<xcb_get_input_focus_reply_t> sync(
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
        DropEvents();
        return xcb_connection_has_error(connection_) == 0;
    }

  private:
    X11Windows(xcb_connection_t* connection, xcb_window_t root)
        : connection_(connection), root_(root) {}

    void InternAtoms() {
        const char* names[] = {"_NET_CLIENT_LIST_STACKING",
                               "_NET_CLIENT_LIST",
                               "_NET_WM_PID",
                               "_NET_WM_NAME",
                               "UTF8_STRING",
                               "WM_STATE",
                               "_NET_ACTIVE_WINDOW",
                               "_NET_SUPPORTING_WM_CHECK"};
        xcb_atom_t* atoms[] = {&clientListStacking_, &clientList_,       &wmPid_,
                               &netWmName_,          &utf8String_,       &wmState_,
                               &activeWindow_,       &supportingWmCheck_};
        xcb_intern_atom_cookie_t cookies[std::size(names)];
        for (size_t i = 0; i < std::size(names); ++i) {
            cookies[i] = xcb_intern_atom(connection_, 0,
                                         static_cast<uint16_t>(std::strlen(names[i])), names[i]);
        }
        for (size_t i = 0; i < std::size(names); ++i) {
            Reply<xcb_intern_atom_reply_t> reply(
                xcb_intern_atom_reply(connection_, cookies[i], nullptr));
            *atoms[i] = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        }
    }

    // Errors of requests about windows that went away meanwhile arrive as events; none is
    // wanted, so none may pile up.
    void DropEvents() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) std::free(event);
    }

    xcb_get_property_cookie_t Ask(xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                                  uint32_t words) {
        return xcb_get_property(connection_, 0, window, property, type, 0, words);
    }

    // The 32-bit items of a property reply (empty for another format or type).
    std::vector<uint32_t> Words(xcb_get_property_cookie_t cookie) {
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection_, cookie, nullptr));
        std::vector<uint32_t> words;
        if (!reply || reply->format != 32 || reply->type == XCB_ATOM_NONE) return words;
        const int length = xcb_get_property_value_length(reply.get());
        if (length <= 0) return words;
        const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
        words.assign(data, data + static_cast<size_t>(length) / sizeof(uint32_t));
        return words;
    }

    // The bytes of an 8-bit property reply (empty for another format).
    std::string Text(xcb_get_property_cookie_t cookie) {
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection_, cookie, nullptr));
        if (!reply || reply->format != 8 || reply->type == XCB_ATOM_NONE) return {};
        const int length = xcb_get_property_value_length(reply.get());
        if (length <= 0) return {};
        return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                           static_cast<size_t>(length));
    }

    std::vector<uint32_t> ReadWords(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
        if (property == XCB_ATOM_NONE) return {};
        return Words(Ask(window, property, type, kMaxListWords));
    }

    // The root window's children, from the bottom of the stack to its top.
    std::vector<uint32_t> RootChildren() {
        Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr));
        if (!tree) return {};
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int count = xcb_query_tree_children_length(tree.get());
        return std::vector<uint32_t>(children, children + std::max(count, 0));
    }

    // Whether a window manager that follows the desktop conventions runs: the root names a
    // check window that names itself.
    bool HasWindowManager() {
        const std::vector<uint32_t> check = ReadWords(root_, supportingWmCheck_, XCB_ATOM_WINDOW);
        if (check.empty()) return false;
        const std::vector<uint32_t> self = ReadWords(check[0], supportingWmCheck_, XCB_ATOM_WINDOW);
        return !self.empty() && self[0] == check[0];
    }

    std::mutex lock_;  // one request sequence at a time (worker and window threads)
    xcb_connection_t* connection_;
    xcb_window_t root_;
    xcb_atom_t clientListStacking_ = XCB_ATOM_NONE;
    xcb_atom_t clientList_ = XCB_ATOM_NONE;
    xcb_atom_t wmPid_ = XCB_ATOM_NONE;
    xcb_atom_t netWmName_ = XCB_ATOM_NONE;
    xcb_atom_t utf8String_ = XCB_ATOM_NONE;
    xcb_atom_t wmState_ = XCB_ATOM_NONE;
    xcb_atom_t activeWindow_ = XCB_ATOM_NONE;
    xcb_atom_t supportingWmCheck_ = XCB_ATOM_NONE;
};

std::mutex g_x11Lock;
std::shared_ptr<X11Windows> g_x11;

}  // namespace

bool InstallX11WindowSource() {
    std::shared_ptr<X11Windows> windows = X11Windows::Connect();
    if (!windows) return false;
    {
        std::lock_guard<std::mutex> guard(g_x11Lock);
        g_x11 = windows;
    }
    SetTopLevelWindowSource([windows] { return windows->List(); });
    SetTopLevelWindowActivator([windows](uint64_t window) { return windows->Activate(window); });
    return true;
}

void UninstallX11WindowSource() {
    std::shared_ptr<X11Windows> windows;
    {
        std::lock_guard<std::mutex> guard(g_x11Lock);
        windows.swap(g_x11);
    }
    if (!windows) return;
    SetTopLevelWindowSource(nullptr);
    SetTopLevelWindowActivator(nullptr);
}
