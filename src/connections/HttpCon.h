// HTTP/1.1-shaped requests over one PipeCon connection to the agent's pipe, and the agent's
// server-sent events read from an open stream one event at a time.
//
// A request on a closed connection opens it and closes it again at the end, whatever the outcome
// (the agent client's short-lived requests). A request on an open connection (the observer's
// event stream) leaves it open and keeps what was buffered after the reply head, which the
// following readBody calls consume before they read from the pipe.
//
// Nothing throws. A failure sets the error flag and replaces the error text; a time-out shows only
// as the transport's timed-out flag, with the error flag clear. After a request look at the error
// flag, then at transport.timedOut, then at the returned value.
//
// Used by one thread at a time; only transport.shutdown is written from another thread.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

#include "connections/PipeCon.h"

class HttpCon {
public:
    HttpCon() = default;
    HttpCon(const HttpCon&) = delete;
    HttpCon& operator=(const HttpCon&) = delete;
    // Closes the transport when connected. Not virtual: FuseHttpCon adds no state to free.
    ~HttpCon();

    // PipeCon::connect; success clears the error flag, failure sets it with the transport's text.
    bool connect();
    // Closes the transport when connected and empties the receive buffer.
    void disconnect();

    // Sends `method` `url` (and `body`, as JSON, unless null) and reads the reply head and body.
    // With `readBody` the body is parsed as one JSON document and returned; without it the bytes
    // read after the head stay buffered for readBody. At most one retry, and only after a failed
    // send or a failed or timed-out read of the reply head (a head line past its bound is one).
    // A body announced past 64 MiB fails the request unread. `debug` logs the request and the
    // body.
    Json::Value sendRequestWithBody(const std::string& url, bool readBody, const std::string& method,
                                    bool debug, const std::string* body);
    Json::Value sendRequest(const std::string& url, bool readBody, const std::string& method,
                            bool debug);
    // POST of `value` written as compact JSON (with the writer's closing newline).
    Json::Value sendJson(const std::string& url, const Json::Value& value, bool readBody,
                         bool debug);

    // Reads one server-sent event (a group of lines closed by an empty line) and parses it from
    // its first '{'. Null on failure (error flag set; also for an event whose lines together pass
    // the line bound) or time-out. Does not clear the error flag: call it only while the flag is
    // clear.
    Json::Value readBody(bool debug);

    // The next line without its line end ("\r\n", "\n" or "\r", also when split between reads);
    // what was read so far when the connection fails. A line longer than 1 MiB fails (error flag
    // set) and is returned empty.
    std::string readLine();

    // Reads into the receive buffer until it holds `wanted` bytes or `budget` bytes were read, in
    // chunks of at most 1024. False on a transport failure (error flag set, its text taken over) or
    // time-out (error flag unchanged).
    bool readData(uint32_t budget, uint32_t wanted);

    // A copy of the error text.
    std::string getError() const { return m_errorText; }

    // printf-style diagnostics; nothing here. Every message text is passed as an argument.
    virtual void log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    PipeCon transport;
    // Code and text of the last reply's status line ("HTTP/1.1 200 OK": 200 and " OK").
    int32_t statusCode = 0;
    std::string statusText;
    // Set by every failure; cleared when a request begins and by a successful connect.
    bool error = false;
    // Whether the body of the last reply was empty where one was to be parsed; the parse failure
    // is reported all the same, and the caller decides whether an empty body means success.
    bool emptyBody = false;

private:
    void setError(const std::string& text);
    void takeTransportError();
    // readLine with a bound of `limit` bytes.
    std::string readLine(size_t limit);
    // Whether `line` passed `limit`; if so the error flag is set and the line emptied.
    bool lineTooLong(std::string* line, size_t limit);
    // Reads the reply head of one attempt. True when the head was complete; false with `retry`
    // set when the attempt may be repeated.
    bool readHead(uint32_t* contentLength, bool* retry);

    std::string m_errorText = "No error msg.";
    std::string m_buffer;
};

// The HttpCon the system uses: its diagnostics become "HTTPCONS" log lines, written whatever the
// configured level, when the creator has set the verbose byte (right after construction).
class FuseHttpCon : public HttpCon {
public:
    void log(const char* format, ...) override __attribute__((format(printf, 2, 3)));

    bool verbose = false;
};
