// Writes the starting corpus of report_reader_fuzz: small reports as
// quillbench writes them, and as other writers might spell them.
//   report_reader_fuzz_seeds DIR
#include <cstdio>
#include <string>

int main(int argc, char *argv[])
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        // Exit 2 marks a usage error, apart from 1 for a file that cannot be opened.
        return 2;
    }
    const char *reports[] = {
        R"({"schema_version": 3, "run_id": "2f1c8a3e-5b7d-4c9e-8f00-1a2b3c4d5e6f", "tool": {"name": "quillbench", "version": "0.1.0"},
"started": "2026-12-01T08:00:00.000Z", "board": {"serial": "SN1", "station": "line-1", "operator": "ana"},
"plan": "/usr/share/quillbench/examples/board.toml", "plan_sha256": "ab", "elapsed_seconds": 61.5, "ended": "complete",
"outcome": "fail", "received": {"at": "2026-12-01T08:01:02.5Z", "station": "line-1", "slot": "A"},
"tests": [{"name": "modem", "id": 20, "program": "modemcheck", "passed": false, "outcome": "fail",
"reason": "signal_level -101 dBm below min -95 dBm", "started": "2026-12-01T08:00:02.000Z", "duration_seconds": 36.0,
"measurements": [{"name": "signal_level", "unit": "dBm", "value": -101.0, "limit": {"min": -95.0, "max": -51.0, "rules": "1,2"},
"passed": false}], "console": [], "lines": [{"status": 0, "text": "single level=-101 dB"}]},
{"name": "imu", "id": 1, "program": "imustreamcheck", "passed": true, "outcome": "pass", "reason": "stopped after 60 values",
"attempts": 2, "measurements": [{"name": "gyro_x", "unit": "counts", "value": 1.5e1, "count": 60, "min": -80, "mean": 15,
"max": 120.25, "stddev": 40, "limit": {"mean": {"min": -300, "max": 300, "guard": 5}}, "passed": true, "marginal": false}],
"console": ["quillbench(error) \u00b5"], "lines": []}]})",
        R"({"schema_version":3,"run_id":"00000000-0000-4000-8000-000000000000","tool":{"name":"quillbench","version":null},"started":"1970-01-01T00:00:09Z","board":{"serial":null},"plan":"p","plan_sha256":null,"elapsed_seconds":0,"ended":"timeout","outcome":"error","reason":"lost\n","tests":[]})",
    };
    int i = 0;
    for (const char *report : reports) {
        // Seeds are named seed-0, seed-1 and so on, in table order.
        std::string path = std::string(argv[1]) + "/seed-" + std::to_string(i++);
        FILE *f = fopen(path.c_str(), "wb");
        if (f == nullptr) {
            perror(path.c_str());
            return 1;
        }
        // The raw string is written as is; its line breaks fall between JSON tokens, so they stay
        // whitespace, and its backslash sequences stay JSON escapes.
        fputs(report, f);
        fclose(f);
    }
    return 0;
}
