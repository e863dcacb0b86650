// Fixture: the bottom folder.
#pragma once
