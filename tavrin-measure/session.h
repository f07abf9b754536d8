// The session: the terminal taken for the runs and put back as it was
// found on every way out, a Ctrl-Z's stop and continuing between, and a
// failure to put it back told.

#pragma once

#include <optional>
#include <string>
#include <vector>

#include "line.h"
#include "measurement.h"
#include "terminal.h"

class session {
public:
    // The figures of the three runs (one, on a console that answers no
    // escape), named and ready to print, with the terminal put back.
    result figures(const std::string &tavrin, const std::vector<std::string> &names);
    // The runs measure the clusters instead of tavrin's pattern.
    void measure_clusters() { probe.measure_clusters(); }

private:
    result three_runs(const std::string &tavrin);
    run_figures run(const std::string &tavrin);
    void finish();
    void pause(const suspended &stop);
    void settle_and_put_back();
    void put_back();
    void end_if_signalled();

    terminal term;
    measurement probe{term};
    // Whether all was put back since the terminal was taken, or taken
    // again after a stop.
    bool put = false;
    // What could not be put back, in words, with why.
    std::optional<std::string> not_put_back;
    // A signal that came while answers were waited for: it ends the
    // program once all is put back.
    std::optional<interrupted> ending;
};
