#pragma once

namespace tessary {

// The phase of a listening run.
enum class ListeningPhase {
    idle, // no run; a start can be accepted
    starting, // a start was accepted; no source of the run has reported running yet
    listening, // a source of the run reported running; stays until the run ends or is stopped
    stopping, // the stop sequence is in progress
};

} // namespace tessary
