#include "handler/episode.hpp"
