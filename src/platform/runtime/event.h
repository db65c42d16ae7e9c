// A small multicast event: handlers subscribe and get a token to unsubscribe with.
#pragma once

#include <algorithm>
#include <functional>
#include <vector>

namespace orbisto::rt {

// Main thread only. Handlers added or removed while the event is raised take effect from the next raise.
template <class... Args>
class Event {
public:
    using Handler = std::function<void(Args...)>;
    using Token = unsigned;

    Token Subscribe(Handler handler) {
        handlers_.push_back({++lastToken_, std::move(handler)});
        return lastToken_;
    }
    void Unsubscribe(Token token) {
        std::erase_if(handlers_, [token](const Entry& e) { return e.token == token; });
    }
    void Clear() { handlers_.clear(); }
    size_t size() const { return handlers_.size(); }

    void Raise(Args... args) const {
        const auto snapshot = handlers_;
        for (const auto& e : snapshot) {
            e.handler(args...);
        }
    }

private:
    struct Entry {
        Token token;
        Handler handler;
    };
    std::vector<Entry> handlers_;
    Token lastToken_ = 0;
};

}  // namespace orbisto::rt
