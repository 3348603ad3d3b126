#pragma once
// Every record of the control link, with the link constants and the error record.

#include "link/records/AmbrixLink.hpp"
#include "link/records/AppRecords.hpp"
#include "link/records/DisplayRecords.hpp"
#include "common/Geometry.hpp"
#include "link/records/LinkError.hpp"
#include "link/records/MenuModifiers.hpp"
#include "link/records/MenuRecords.hpp"
#include "link/records/WindowRecords.hpp"
