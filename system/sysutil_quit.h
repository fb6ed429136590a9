// The quit sequence: the frame clock asks for it when the game window closes.
#pragma once

// Starts the quit sequence once (later requests return at once); the reason may be null.
void sysutil_request_quit(const char* reason);
