// A pseudo-terminal for tests of the real serial backend: the program opens the
// slave path as its port, the test plays the module on the master side.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class PtyPair {
public:
    // What the slave's line settings say, read back through the master.
    struct SlaveSettings {
        uint32_t input_rate = 0;
        uint32_t output_rate = 0;
        bool eight_bits = false;
        bool parity = false;
        bool two_stop_bits = false;
        bool hardware_flow = false;  // CRTSCTS
        bool software_flow = false;  // IXON or IXOFF
        bool local = false;  // CLOCAL
        bool hang_up_on_close = false;  // HUPCL
        bool canonical_or_echo = false;  // ICANON, ECHO or ISIG
        bool output_processing = false;  // OPOST
    };

    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool isValid() const { return master_ >= 0; }
    const std::string& slavePath() const { return slave_path_; }
    int masterFd() const { return master_; }

    // Sends bytes to the program's side; true when all were written.
    bool writeMaster(const std::vector<uint8_t>& bytes);
    // Bytes the program wrote: returns once count arrived or timeout passed.
    std::vector<uint8_t> readMaster(size_t count, std::chrono::milliseconds timeout);
    SlaveSettings slaveSettings() const;

private:
    int master_ = -1;
    std::string slave_path_;
};
