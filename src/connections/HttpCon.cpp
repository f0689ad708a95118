#include "connections/HttpCon.h"

#include <cstdarg>
#include <cstring>
#include <limits>

#include "common/log.h"

namespace {

constexpr uint32_t kChunkSize = 1024;
// Bounds of what one reply may make the drive hold, far above anything the agent sends (its
// largest listing reply included): a head line or an event, and a body.
constexpr size_t kMaxLineBytes = 1u << 20;
constexpr uint32_t kMaxBodyBytes = 64u << 20;

// The C locale's whitespace; bytes above 0x7F never count, whatever the locale says.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

size_t skipSpace(const std::string& text, size_t pos) {
    while (pos < text.size() && isSpace(text[pos])) {
        ++pos;
    }
    return pos;
}

// The prefix must be lower case, because only the text is folded. pos must not exceed the text's
// size, or the unsigned subtraction below would wrap.
bool startsWithNoCase(const std::string& text, size_t pos, const char* prefix) {
    size_t length = strlen(prefix);
    if (text.size() - pos < length) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        char c = text[pos + i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

// A decimal integer with optional sign that fits 32 bits; false when there are no digits or it
// overflows. *end is the position after the digits.
bool parseStatusCode(const std::string& text, size_t pos, int32_t* code, size_t* end) {
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    int64_t value = 0;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + (text[pos] - '0');
        // The limit is one above the largest int32_t so that -2147483648 still passes; a positive
        // 2147483648 gets through here and is refused after the sign is applied. Testing after
        // each digit also keeps the 64-bit value from overflowing.
        if (value > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) {
            return false;
        }
        ++pos;
        ++digits;
    }
    if (digits == 0) {
        return false;
    }
    value = negative ? -value : value;
    if (value > std::numeric_limits<int32_t>::max()) {
        return false;
    }
    *code = static_cast<int32_t>(value);
    *end = pos;
    return true;
}

// The digits after "content-length:"; no digits count as 0 (a sign is no digit), and a value past
// 32 bits is held at the largest one, which no reply reaches before the deadline.
uint32_t parseLength(const std::string& line, size_t pos) {
    pos = skipSpace(line, pos);
    uint64_t value = 0;
    while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') {
        value = value * 10 + static_cast<uint64_t>(line[pos] - '0');
        // Returning at the first value past 32 bits means the 64-bit product can't overflow,
        // however many digits follow.
        if (value > std::numeric_limits<uint32_t>::max()) {
            return std::numeric_limits<uint32_t>::max();
        }
        ++pos;
    }
    return static_cast<uint32_t>(value);
}

// The classic reader, comments not collected. On failure *messages gets its formatted errors and
// the value is left null.
bool parseJson(const char* begin, const char* end, Json::Value* value, std::string* messages) {
    Json::Reader reader;
    if (reader.parse(begin, end, *value, false)) {
        return true;
    }
    *messages = reader.getFormattedErrorMessages();
    *value = Json::Value();
    return false;
}

}  // namespace

HttpCon::~HttpCon() {
    if (transport.connected) {
        transport.close();
    }
}

void HttpCon::log(const char* /*format*/, ...) {}

void FuseHttpCon::log(const char* format, ...) {
    if (!verbose) {
        return;
    }
    va_list args;
    va_start(args, format);
    logWrite("HTTPCONS", format, args);
    va_end(args);
}

void HttpCon::setError(const std::string& text) {
    error = true;
    m_errorText = text;
}

void HttpCon::takeTransportError() { setError(transport.getError()); }

// Clearing the flag on success matters to the retry in sendRequestWithBody: a failed first attempt
// may have set it, and readHead gives up while it is set.
bool HttpCon::connect() {
    if (transport.connect()) {
        error = false;
        return true;
    }
    takeTransportError();
    return false;
}

// The buffer is emptied even when the transport was already closed, so that bytes of an old
// connection can't be read as the start of a new reply.
void HttpCon::disconnect() {
    if (transport.connected) {
        transport.close();
    }
    m_buffer.clear();
}

bool HttpCon::readData(uint32_t budget, uint32_t wanted) {
    char chunk[kChunkSize];
    // Bytes already buffered count towards wanted, so nothing is read when enough are there. With
    // wanted 1 and budget 1024, as readLine asks, the loop ends as soon as one byte has arrived
    // instead of waiting for a full chunk.
    while (m_buffer.size() < wanted && budget > 0) {
        // Capping the request at the remaining budget keeps the unsigned subtraction below from
        // wrapping, as long as the transport returns no more than it was asked for.
        uint32_t count = transport.sys_readData(chunk, budget < kChunkSize ? budget : kChunkSize);
        if (transport.error) {
            takeTransportError();
            return false;
        }
        if (transport.timedOut) {
            return false;
        }
        m_buffer.append(chunk, count);
        budget -= count;
    }
    return true;
}

std::string HttpCon::readLine() { return readLine(kMaxLineBytes); }

bool HttpCon::lineTooLong(std::string* line, size_t limit) {
    if (line->size() <= limit) {
        return false;
    }
    // Fails as a reply broken off would, without keeping any of it.
    setError("Reply line longer than " + std::to_string(kMaxLineBytes) + " bytes");
    line->clear();
    return true;
}

std::string HttpCon::readLine(size_t limit) {
    std::string line;
    bool more = !m_buffer.empty() || (readData(kChunkSize, 1) && !m_buffer.empty());
    while (more) {
        size_t end = m_buffer.find_first_of("\r\n");
        if (end == std::string::npos) {
            line += m_buffer;
            m_buffer.clear();
            more = !lineTooLong(&line, limit) && readData(kChunkSize, 1) && !m_buffer.empty();
            continue;
        }
        line.append(m_buffer, 0, end);
        if (lineTooLong(&line, limit)) {
            break;
        }
        bool carriageReturn = m_buffer[end] == '\r';
        if (carriageReturn && end + 1 == m_buffer.size()) {
            // The '\n' of a "\r\n" may still be on its way.
            m_buffer.clear();
            if (readData(kChunkSize, 1) && m_buffer[0] == '\n') {
                m_buffer.erase(0, 1);
            }
        } else {
            size_t lineEnd = carriageReturn && m_buffer[end + 1] == '\n' ? 2 : 1;
            m_buffer.erase(0, end + lineEnd);
        }
        break;
    }
    log("line: \"%s\"", line.c_str());
    return line;
}

bool HttpCon::readHead(uint32_t* contentLength, bool* retry) {
    *retry = false;
    *contentLength = 0;
    bool statusLine = true;
    for (;;) {
        std::string line = readLine();
        if (error || transport.timedOut) {
            *retry = true;
            return false;
        }
        const size_t start = skipSpace(line, 0);
        size_t pos = start;
        if (statusLine) {
            statusLine = false;
            // An empty or shorter line compares unequal and is refused here too; pos is at most
            // the line's size, so compare doesn't throw.
            if (line.compare(pos, 4, "HTTP") != 0) {
                setError("Not an HTTP reply header: " + line.substr(start));
                return false;
            }
            while (pos < line.size() && !isSpace(line[pos])) {
                ++pos;
            }
            pos = skipSpace(line, pos);
            size_t end;
            if (!parseStatusCode(line, pos, &statusCode, &end)) {
                setError("No HTTP reply status code: " + line.substr(start));
                return false;
            }
            // Skips whatever is glued to the digits, so "200x OK" gives code 200 and text " OK",
            // with its leading space kept.
            while (end < line.size() && !isSpace(line[end])) {
                ++end;
            }
            statusText = line.substr(end);
            if (statusCode < 200 || statusCode > 299) {
                // The first body line usually says why; it is read even though the request ends
                // here, and the status stays in front of it whatever the reads do to the text.
                std::string text = "Unexpected HTTP reply status: " + statusText + "\n\n";
                // Skips the remaining header lines. A read that yields nothing also gives an empty
                // line, so a broken connection ends the loop as well. retry stays false: a reply
                // with a bad status is not requested again.
                while (!readLine().empty()) {
                }
                setError(text + readLine());
                return false;
            }
            continue;
        }
        if (line.empty()) {
            return true;
        }
        if (startsWithNoCase(line, pos, "content-length:")) {
            *contentLength = parseLength(line, pos + strlen("content-length:"));
        }
    }
}

Json::Value HttpCon::sendRequestWithBody(const std::string& url, bool readBody,
                                         const std::string& method, bool debug,
                                         const std::string* body) {
    Json::Value result;
    const bool connectedOnEntry = transport.connected;
    std::string request = method + " " + url + " HTTP/1.1\r\n";
    if (body == nullptr) {
        request += "\r\n";
    } else {
        request += "content-type: application/json;charset=UTF-8\r\n";
        request += "Content-Length: " + std::to_string(body->size()) + "\r\n\r\n";
        request += *body;
    }
    if (debug) {
        log("sendRequestWithBody:\n========\n%s\n========\n", request.c_str());
    }
    error = false;
    emptyBody = false;
    m_buffer.clear();

    if (connectedOnEntry || connect()) {
        for (int attempt = 1; attempt <= 2; ++attempt) {
            if (attempt == 2) {
                log("Doing retry after error: %s", transport.getError().c_str());
                if (transport.connected) {
                    transport.close();
                }
                m_buffer.clear();
                if (!connect()) {
                    break;
                }
            }
            transport.startTimer();
            if (!transport.sys_sendData(request.data(), static_cast<uint32_t>(request.size()))) {
                if (attempt == 1) {
                    continue;
                }
                if (transport.error) {
                    takeTransportError();
                }
                break;
            }
            uint32_t contentLength;
            bool retry;
            if (!readHead(&contentLength, &retry)) {
                if (retry && attempt == 1) {
                    continue;
                }
                break;
            }
            if (contentLength > kMaxBodyBytes) {
                setError("Reply body longer than " + std::to_string(kMaxBodyBytes) +
                         " bytes: " + std::to_string(contentLength));
                break;
            }
            if (!readData(contentLength, contentLength)) {
                break;
            }
            if (readBody && !error && !transport.timedOut) {
                emptyBody = m_buffer.empty();
                std::string messages;
                if (!parseJson(m_buffer.data(), m_buffer.data() + m_buffer.size(), &result,
                               &messages)) {
                    setError(messages);
                }
                if (debug) {
                    log("sendRequestWithBody(\"%s\"): %s", url.c_str(), m_buffer.c_str());
                }
                m_buffer.clear();
            }
            break;
        }
    }

    if (error) {
        log("sendRequestWithBody(\"%s\"): ERROR. %s", url.c_str(), m_errorText.c_str());
    } else if (transport.timedOut) {
        log("sendRequestWithBody(\"%s\"): Timeout", url.c_str());
    }
    if (!connectedOnEntry) {
        if (transport.connected) {
            transport.close();
        }
        m_buffer.clear();
    }
    return result;
}

Json::Value HttpCon::sendRequest(const std::string& url, bool readBody, const std::string& method,
                                 bool debug) {
    return sendRequestWithBody(url, readBody, method, debug, nullptr);
}

Json::Value HttpCon::sendJson(const std::string& url, const Json::Value& value, bool readBody,
                              bool debug) {
    Json::FastWriter writer;
    std::string body = writer.write(value);
    return sendRequestWithBody(url, readBody, "POST", debug, &body);
}

Json::Value HttpCon::readBody(bool debug) {
    Json::Value result;
    std::string block;
    for (;;) {
        // The lines of an event are joined into one, and bounded as one.
        std::string line = readLine(kMaxLineBytes - block.size());
        block += line;
        if (line.empty() || error || transport.timedOut) {
            break;
        }
    }
    if (error) {
        log("readBody() Error: %s", m_errorText.c_str());
        return result;
    }
    if (transport.timedOut) {
        return result;
    }
    size_t brace = block.find('{');
    if (brace == std::string::npos) {
        setError("Connection was closed");
        log("readBody() Error: %s", m_errorText.c_str());
        return result;
    }
    if (debug) {
        log("Reply Body:%s", block.c_str() + brace);
    }
    std::string messages;
    if (!parseJson(block.data() + brace, block.data() + block.size(), &result, &messages)) {
        setError("Bad json structure: \"" + block + "\"\n" + messages);
        log("readBody() Error: %s", m_errorText.c_str());
    }
    return result;
}
