#pragma once
// The graph model: deployment graphs, their enumerations, events and errors.
