#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvane_test {

// The 38-byte header that answers every readiness byte.
struct WaveformHeader {
    std::uint32_t sequence = 0;
    std::uint16_t channel_count = 0;
    std::uint64_t sample_count = 0;
    std::int64_t timescale_fs = 0;
    std::int64_t trigger_phase_fs = 0;
    double cycle_rate = 0.0;
};

struct Waveform {
    WaveformHeader header;
    std::vector<std::uint8_t> samples;
};

// A scope client of our own: the command connection on port P, the data
// connection on P + 1, both opened in that order, each tried again for a
// while if the server refuses it. Every read waits at most `timeout`; a read
// that runs out of time throws, failing the test.
class TwinlanClient {
public:
    explicit TwinlanClient(std::uint16_t port,
                           std::chrono::milliseconds timeout = std::chrono::seconds(60));
    ~TwinlanClient();
    TwinlanClient(const TwinlanClient&) = delete;
    TwinlanClient& operator=(const TwinlanClient&) = delete;

    void send(const std::string& line);
    std::string query(const std::string& line);

    // Asks ARMED? and then sends the readiness byte, as the scope client
    // does; the reply also makes sure every command sent before has been
    // carried out. Returns the ARMED? reply.
    std::string request();
    // Reads one answer: the header and, as the real client does, the block
    // of sample_count × ((channel_count + 7) / 8) bytes after it.
    Waveform read_waveform();
    // The two halves of read_waveform, for a client that only counts the
    // bytes of the block.
    WaveformHeader read_header();
    void discard_block(const WaveformHeader& header);
    Waveform fetch() {
        request();
        return read_waveform();
    }
    // Asks again while the answer is empty and the instrument armed, as the
    // scope client polls while its trigger is pending; the first answer with
    // samples, or the empty one that came once it was no longer armed.
    // Throws when none has come within the read time-out.
    Waveform fetch_waveform();
    // True when an answer has started to arrive within `wait`.
    bool answer_pending(std::chrono::milliseconds wait);

    // Ends both connections, as a client that goes away does.
    void close();

private:
    void read_exact(int fd, void* buffer, std::size_t size);

    int command_fd_ = -1;
    int data_fd_ = -1;
    std::string pending_;
    std::chrono::milliseconds timeout_;
};

// A port P with P and P + 1 free at the time of asking.
std::uint16_t free_port_pair();

}  // namespace morvane_test
