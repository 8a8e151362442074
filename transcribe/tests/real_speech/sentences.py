"""The sentences the test speaks. Numbers are spelled out, as score.normalise spells a model's digits."""

SENTENCES = [
    "The lighthouse keeper climbed the stairs to light the lamp at dusk.",
    "After the storm, the children collected shells along the quiet beach.",
    "The family next door planted seven apple trees beside the fence.",
    "She wrote down every bird she saw on her morning walk.",
    "The train to the coast leaves in forty minutes from platform two.",
    "Nobody could explain why the church bell rang twelve times at noon.",
    "He fixed the broken bicycle with a borrowed wrench and some wire.",
    "The museum opened a new room full of ancient maps and globes.",
    "When the baker retired, he gave his bread recipe to his apprentice.",
    "The river rose during the night and covered the road to the farm.",
    "My brother spent the weekend building a small wooden boat in the garage.",
    "The teacher asked each student to bring one question about the stars.",
    "A gentle wind moved across the wheat fields as the sun went down.",
    "They found an old piano in the attic and tuned it by hand.",
    "The doctor told him to drink more water and walk for thirty minutes.",
    "At the market we bought tomatoes, onions, fresh bread and a jar of honey.",
    "The small dog waited by the door until it heard the car outside.",
    "Scientists think the frozen lake hides a layer of warm water beneath the ice.",
    "The library stays open late on Thursdays for students who need a quiet place.",
    "Before leaving the cabin, we swept the floor and closed all the shutters.",
]

# Spoken by espeak-ng's voices of these languages (the hub serves only English Piper voices). No
# numbers: score.normalise spells digits in English.
FOREIGN = {
    "de": [
        "Der Zug nach Berlin fährt heute später ab als geplant.",
        "Meine Schwester kocht am Sonntag eine große Suppe für die ganze Familie.",
        "Im Garten blühen die ersten Blumen nach dem langen Winter.",
        "Wir haben den alten Brief in einer Schublade unter dem Fenster gefunden.",
    ],
    "fr": [
        "Le boulanger ouvre sa boutique très tôt chaque matin.",
        "Nous avons visité un vieux château au bord de la rivière.",
        "Les enfants jouent dans la cour de l'école après le déjeuner.",
        "Ma voisine arrose ses fleurs quand le soleil se couche.",
    ],
    "es": [
        "El tren hacia Madrid sale esta tarde desde la estación central.",
        "Mi hermano prepara una sopa deliciosa para toda la familia.",
        "Los niños juegan en el parque cuando termina la escuela.",
        "Encontramos una carta antigua debajo de la mesa de la cocina.",
    ],
    "it": [
        "Il treno per Roma parte questa sera dalla stazione centrale.",
        "Mia nonna prepara una torta di mele per tutta la famiglia.",
        "I bambini giocano nel parco quando finisce la scuola.",
        "Abbiamo trovato una vecchia lettera sotto il tavolo della cucina.",
    ],
}

# What the FOREIGN sentences of these languages say in English, for translation into English.
INTO_ENGLISH = {
    "de": [
        "The train to Berlin leaves later than planned today.",
        "My sister is cooking a big soup for the whole family on Sunday.",
        "The first flowers are blooming in the garden after the long winter.",
        "We found the old letter in a drawer under the window.",
    ],
    "fr": [
        "The baker opens his shop very early every morning.",
        "We visited an old castle on the bank of the river.",
        "The children play in the schoolyard after lunch.",
        "My neighbour waters her flowers when the sun goes down.",
    ],
}

# The first SENTENCES in German, for translation out of English.
INTO_GERMAN = [
    "Der Leuchtturmwärter stieg in der Abenddämmerung die Treppe hinauf, um die Lampe anzuzünden.",
    "Nach dem Sturm sammelten die Kinder Muscheln am ruhigen Strand.",
    "Die Familie nebenan pflanzte sieben Apfelbäume neben dem Zaun.",
    "Sie schrieb jeden Vogel auf, den sie auf ihrem Morgenspaziergang sah.",
]

# The long form, about three minutes: every sentence twice, in this order, each followed by the
# pause (seconds) at its place in LONG_PAUSES, as long as a reader's between sentences. The
# sentences are as long as a reader's too: given sentences of twenty words, whisper-tiny ends its
# segments every six seconds or so, in the middle of a sentence as often as not.
LONG_ORDER = [3, 11, 0, 17, 6, 14, 9, 1, 19, 4, 12, 7, 15, 2, 18, 10, 5, 13, 8, 16,
              8, 2, 15, 19, 0, 6, 13, 10, 4, 17, 1, 12, 9, 5, 16, 3, 14, 7, 18, 11]
LONG_PAUSES = [0.45, 0.6, 0.4, 0.7, 0.5, 0.35, 0.65, 0.55, 0.4, 0.75] * 4
