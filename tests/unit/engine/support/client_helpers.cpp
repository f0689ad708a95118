// The engine's tests drive the real agent with the client tests' helpers (temp folders, the
// kx-agent process and its control socket, bounded waits, the captured log) rather than a copy of
// them. They are compiled here so that every target that builds this folder's support files (the
// engine's tests, and the operation layer's, which share them) gets them too.
#include "client/support/agent_fixture.cpp"
#include "client/support/client_support.cpp"
