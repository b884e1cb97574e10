#pragma once
// The route table: exact request paths and the functions that answer them.
#include <string>
#include <vector>

#include "server/http.h"

struct Route {
    std::string path;
    void (*run)(Request&);
};

const std::vector<Route>& route_table();
