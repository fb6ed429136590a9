// The virtual camera and the motion, microphone, voice and music stubs.
#pragma once

// Tests: every library back to its uninitialised state (the camera forgets its buffer).
void camera_stubs_reset_for_tests();
