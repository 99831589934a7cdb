#pragma once

// Every view state a person should look at, rendered to a PNG. Each file of this program registers its
// shots at static initialisation; main() renders them all into the folder given on the command line.
#include <QImage>
#include <QString>

#include <functional>
#include <vector>

namespace tessary::viewshots {

struct Shot {
    QString file;                   // the PNG's name inside the output folder
    std::function<QImage()> render; // runs on the main thread with the application object alive
};

std::vector<Shot>& registry();

struct Register {
    Register(QString file, std::function<QImage()> render) { registry().push_back({std::move(file), std::move(render)}); }
};

} // namespace tessary::viewshots
