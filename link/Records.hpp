#pragma once
// Every record of the control link, with the link constants and the error record.

#include "link/AmbrixLink.hpp"
#include "link/AppRecords.hpp"
#include "link/DisplayRecords.hpp"
#include "link/Geometry.hpp"
#include "link/LinkError.hpp"
#include "link/MenuModifiers.hpp"
#include "link/MenuRecords.hpp"
#include "link/WindowRecords.hpp"
